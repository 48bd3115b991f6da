// The library's state between CNPInitialize and CNPFinalize: the loaded network component, its
// client, and the host's log callback. Internal to libcloudlink.
//
// Callers take a shared reference for the duration of a call, so CNPFinalize never pulls the
// component out from under a request that is still running.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloudlink/cnp_initialize.h"
#include "cloudlink/hvnc_abi.h"
#include "cloudlink/hvnc_ini.h"
#include "platform/core/error.h"
#include "platform/core/value.h"

namespace cnp {

class Runtime {
 public:
  static std::shared_ptr<Runtime> Load(const std::string& libraryPath, const std::string& configPath,
                                       const std::string& clientId, CNPLogCallback log, HVError* error);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void log(int levelIndex, const std::string& message) const;

  // POSTs a JSON body and decodes the reply (reply_decoding.h).
  std::optional<cv::Value> call(const std::string& path, const cv::Value& body, unsigned timeoutMs,
                                HVError* error) const;

  // See push_start / push_stop in hvnc_abi.h.
  hvnc_push* startPush(const std::string& path, const cv::Value& identity, const std::string& cursorJson,
                       hvnc_push_fn callback, void* context, HVError* error) const;
  void stopPush(hvnc_push* push) const;

  const HvncSettings& settings() const { return settings_; }

 private:
  Runtime() = default;
  static void Log(void* context, int level, const char* message);

  void* library_ = nullptr;
  const hvnc_api* api_ = nullptr;
  hvnc_client* client_ = nullptr;
  HvncSettings settings_;
  CNPLogCallback log_;
};

std::shared_ptr<Runtime> CurrentRuntime();
// Installs the runtime of a successful CNPInitialize; false when one is installed already.
bool InstallRuntime(std::shared_ptr<Runtime> runtime);
std::shared_ptr<Runtime> RemoveRuntime();

// The "not initialized" error of calls made outside CNPInitialize/CNPFinalize.
HVError NotInitializedError();

}  // namespace cnp
