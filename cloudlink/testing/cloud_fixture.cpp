/*
 * Builds a test environment in its constructor, one step at a time: a scratch root, TLS files,
 * then a started TestCloudServer. It stops at the first failure and leaves the reason in problem_,
 * which ok() reports. writeIni and initialize then point the library at that server. Log lines go
 * into storage shared with the logging callback.
 */
#include "cloudlink/testing/cloud_fixture.h"

#include "cloudlink/cnp_initialize.h"
#include "platform/fs/files.h"

namespace cnp::testing {

CloudTestEnvironment::CloudTestEnvironment(unsigned holdSeconds) {
  // An empty path means the temporary root could not be created, so no later step is tried.
  if (root_.path().empty()) {
    problem_ = "no temporary root";
    return;
  }
  // GenerateTlsFiles fills problem_ itself when it fails.
  auto tls = GenerateTlsFiles(root_.path(), problem_);
  if (!tls) return;
  tls_ = *tls;
  server_ = std::make_unique<TestCloudServer>(tls_, holdSeconds);
  if (!server_->start()) problem_ = "the test cloud did not start";
}

// The library is finalized while the server still runs. After this body, the members are destroyed
// in reverse order of declaration, so server_ and tls_ go before root_.
CloudTestEnvironment::~CloudTestEnvironment() {
  CNPFinalize();
  server_.reset();
}

std::string CloudTestEnvironment::writeIni(const std::string& extra, const std::optional<std::string>& endpoint,
                                           bool withCaFile) {
  // If setup failed before a server existed and no endpoint is given, the endpoint line is written
  // empty.
  std::string text = "[cloud]\nendpoint = " + endpoint.value_or(server_ ? server_->endpoint() : "") + "\n";
  if (withCaFile) text += "ca_file = " + tls_.caCertificate + "\n";
  text += extra;
  const std::string path = root_.path() + "/hvnc.ini";
  cv::fs::WriteFileAtomically(path, text);
  return path;
}

bool CloudTestEnvironment::initialize(const std::string& libraryPath, const std::string& extra, HVError* error) {
  const std::string ini = writeIni(extra);
  // The mutex and the vector are captured as shared_ptr copies, so the callback keeps them alive
  // even if the library calls it after this environment is gone.
  auto lock = logLock_;
  auto logs = logs_;
  return CNPInitialize(libraryPath, ini, "7b1e4c2a-9d3f-4e8b-a6c5-1f2e3d4c5b6a", error,
                       [lock, logs](int level, const std::string& message) {
                         std::lock_guard guard(*lock);
                         logs->push_back(std::to_string(level) + ": " + message);
                       });
}

std::vector<std::string> CloudTestEnvironment::logLines() const {
  std::lock_guard guard(*logLock_);
  // A copy is returned under the same mutex the callback takes, so a caller never sees a
  // half-appended vector.
  return *logs_;
}

}  // namespace cnp::testing
