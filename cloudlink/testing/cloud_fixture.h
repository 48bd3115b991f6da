// Everything a test of cloud calls needs: a scratch root (CORVANE_ROOT), TLS material, a running
// test cloud, an hvnc.ini pointing at it, and CNPInitialize with the log lines captured.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloudlink/testing/test_cloud_server.h"
#include "cloudlink/testing/tls_files.h"
#include "platform/core/error.h"
#include "platform/testing/temporary_root.h"

namespace cnp::testing {

class CloudTestEnvironment {
 public:
  // `holdSeconds`: how long the test cloud holds an empty push poll.
  explicit CloudTestEnvironment(unsigned holdSeconds = 25);
  // Finalizes the library, stops the server, removes the root and restores CORVANE_ROOT.
  ~CloudTestEnvironment();
  CloudTestEnvironment(const CloudTestEnvironment&) = delete;
  CloudTestEnvironment& operator=(const CloudTestEnvironment&) = delete;

  // False when the root, the TLS files or the server could not be set up (see problem()).
  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

  const std::string& root() const { return root_.path(); }
  const TlsFiles& tls() const { return tls_; }
  TestCloudServer& server() { return *server_; }

  // Writes <root>/hvnc.ini: [cloud] endpoint (the server's unless given), ca_file (the test CA unless
  // withCaFile is false), then `extra` lines as they stand. Returns its path.
  std::string writeIni(const std::string& extra = "", const std::optional<std::string>& endpoint = std::nullopt,
                       bool withCaFile = true);
  // writeIni(extra) and CNPInitialize with the component at `libraryPath`.
  bool initialize(const std::string& libraryPath, const std::string& extra = "", HVError* error = nullptr);

  // Messages the library logged since initialize, as "<level>: <text>".
  std::vector<std::string> logLines() const;

 private:
  cv::testing::TemporaryRoot root_{"cloudlink-test"};  // first in, last out
  std::string problem_;
  TlsFiles tls_;
  std::unique_ptr<TestCloudServer> server_;
  std::shared_ptr<std::mutex> logLock_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> logs_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace cnp::testing
