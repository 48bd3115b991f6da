// The local cloud's behaviour, apart from HTTP: identities, the request services, commands, the
// push queue, telemetry/crash/tracking intake, injected faults, recordings and the admin
// operations. One lock guards all of it; every change of the state is written to state.json
// before the reply leaves.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "cloudsim/model.h"
#include "cloudsim/multipart.h"
#include "platform/core/error.h"
#include "platform/core/value.h"

namespace cloudsim {

class Cloud {
 public:
  struct Options {
    std::string stateDir;         // holds state.json and records.json
    int pollSeconds = 0;          // > 0: replaces the stored push hold time
    size_t recordLimit = 2000;    // entries kept per recording list
  };

  // Loads the state (a new one when the folder has none). A state file that cannot be read or
  // decoded is an error: it is never silently replaced.
  static std::unique_ptr<Cloud> Open(const Options& options, HVError* error = nullptr);
  ~Cloud();
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  // POST /cnp/v1/request: the envelope {"service", "method", "source", "destination", "message"}
  // answered with {"result": ...} or {"error": {...}}.
  cv::Value request(const cv::Value& envelope);
  // POST /cnp/v1/commands and /cnp/v1/commands/complete.
  cv::Value listCommands(const cv::Value& body);
  cv::Value completeCommand(const cv::Value& body);
  // POST /cnp/v1/push: held until an item is due, the hold time has passed or shutdown().
  cv::Value poll(const cv::Value& body);

  struct IntakeReply {
    int status = 200;
    cv::Value body;
  };
  // POST /karma/input: an "addJsonEvent" batch.
  IntakeReply telemetry(const cv::Value& body, const cv::Dictionary& headers);
  // POST /api/2/apps/{appID}/crashes: the parts of the multipart form.
  IntakeReply crash(const std::string& appID, const std::vector<FormPart>& parts, const cv::Dictionary& headers);
  // POST /v2/track: newline-separated JSON envelopes (already decompressed).
  IntakeReply track(std::string_view body, const cv::Dictionary& headers);

  // Appends to a recording list ("requests", "downloads", ...), stamping "seq" and "time";
  // returns the "seq".
  uint64_t record(std::string_view list, cv::Value entry);

  // The first fault rule matching the request, counted down; nullopt when none applies.
  std::optional<FaultRule> takeFault(std::string_view endpoint, std::string_view service, std::string_view method);

  // Runs one admin operation (see README.md); nullopt with an error of kCloudsimErrorDomain whose
  // code is an HTTP status (400 bad parameters, 404 unknown operation or object, 409 conflict).
  std::optional<cv::Value> admin(std::string_view operation, const cv::Value& parameters, HVError* error = nullptr);

  // Sleeps up to `seconds`; false when shutdown() came first.
  bool pause(double seconds);
  // Wakes every held poll and pause and writes pending recordings.
  void shutdown();

 private:
  explicit Cloud(const Options& options);

  struct Caller {
    Account* account = nullptr;
    Device* device = nullptr;
  };
  enum class DeviceUse { Ignore, IfKnown, Required };
  struct Call {
    const cv::Value& source;
    const cv::Value& destination;
    const cv::Value& message;
  };
  using Service = cv::Value (Cloud::*)(const Call&);
  using AdminOperation = std::optional<cv::Value> (Cloud::*)(const cv::Value&, HVError*);

  // Services (cloud_services.cpp); called with mutex_ held.
  cv::Value bootstrapRetrieve(const Call& call);
  cv::Value registerAgent(const Call& call);
  cv::Value reportAppState(const Call& call);
  cv::Value listApps(const Call& call);
  cv::Value ping(const Call& call);
  cv::Value userInfo(const Call& call);
  cv::Value login(const Call& call);
  cv::Value setDeviceAccounts(const Call& call);
  cv::Value removeSubscription(const Call& call);
  cv::Value setAgentStatus(const Call& call);
  static const std::vector<std::tuple<std::string_view, std::string_view, Service>>& Services();

  // Admin operations (cloud_admin.cpp); called with mutex_ held.
  std::optional<cv::Value> adminAddAccount(const cv::Value& p, HVError* error);
  std::optional<cv::Value> adminAddLoginToken(const cv::Value& p, HVError* error);
  std::optional<cv::Value> adminAddBootstrap(const cv::Value& p, HVError* error);
  std::optional<cv::Value> adminAssign(const cv::Value& p, HVError* error);
  std::optional<cv::Value> adminUnassign(const cv::Value& p, HVError* error);
  std::optional<cv::Value> adminPushEvent(const cv::Value& p, HVError* error);
  std::optional<cv::Value> adminPushCommand(const cv::Value& p, HVError* error);
  std::optional<cv::Value> adminCommands(const cv::Value& p, HVError* error);
  std::optional<cv::Value> adminAccounts(const cv::Value& p, HVError* error);
  std::optional<cv::Value> adminDevices(const cv::Value& p, HVError* error);
  std::optional<cv::Value> adminInvalidate(const cv::Value& p, HVError* error);
  std::optional<cv::Value> adminAddFault(const cv::Value& p, HVError* error);
  std::optional<cv::Value> adminFaults(const cv::Value& p, HVError* error);
  std::optional<cv::Value> adminClearFaults(const cv::Value& p, HVError* error);
  std::optional<cv::Value> adminRequests(const cv::Value& p, HVError* error);
  std::optional<cv::Value> adminTelemetry(const cv::Value& p, HVError* error);
  std::optional<cv::Value> adminCrashes(const cv::Value& p, HVError* error);
  std::optional<cv::Value> adminTracks(const cv::Value& p, HVError* error);
  std::optional<cv::Value> adminDownloads(const cv::Value& p, HVError* error);
  std::optional<cv::Value> adminClearRecords(const cv::Value& p, HVError* error);
  std::optional<cv::Value> adminSettings(const cv::Value& p, HVError* error);
  std::optional<cv::Value> adminReset(const cv::Value& p, HVError* error);
  std::optional<cv::Value> adminState(const cv::Value& p, HVError* error);
  static const std::vector<std::pair<std::string_view, AdminOperation>>& AdminOperations();

  // Identities (cloud.cpp); mutex_ held.
  std::optional<Caller> authorizeLocked(const cv::Value& source, DeviceUse use, cv::Value* errorReply);
  Account* accountForTokenLocked(std::string_view userToken);
  Account* findAccountLocked(std::string_view reference);  // id, e-mail or current user token
  Account* findAccountByIDLocked(std::string_view id);
  Device* findDeviceLocked(std::string_view deviceID);
  bool tokenInUseLocked(std::string_view token) const;
  std::string nextIDLocked(std::string_view prefix);
  // Queues a push item for the device and wakes its pollers; returns its sequence number.
  uint64_t queuePushLocked(Device& device, PushItem item);
  uint64_t cursorFor(uint64_t seq) const;
  cv::Value deviceAppsLocked(const Device& device);
  // The devices an admin call names with "device" or "account".
  std::optional<std::vector<Device*>> targetDevicesLocked(const cv::Value& p, HVError* error);

  // Persistence; mutex_ held.
  void saveStateLocked();
  void flushRecords();
  void flushLoop();

  std::string statePath_;
  std::string recordsPath_;
  size_t recordLimit_;

  std::mutex mutex_;                 // guards everything below
  std::condition_variable changed_;  // push items queued, state reset, shutdown
  State state_;
  Records records_;
  bool recordsDirty_ = false;
  bool stopping_ = false;
  uint64_t generation_ = 0;  // bumped by reset, so held polls notice their device is gone

  std::condition_variable flushWake_;  // with mutex_: records to write, or shutdown
  std::thread flusher_;              // writes records.json at most every half second
};

}  // namespace cloudsim
