// Test support: the local cloud as a child process (the `cloudsim` program), for tests that need
// it outside their own process or want to kill and restart it. The child dies with the thread
// that started it and is stopped (or killed) at destruction, so no process is left behind.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "cloudsim/admin.h"
#include "cloudsim/admin_client.h"
#include "cloudsim/endpoint.h"

namespace cloudsim {

// The `cloudsim` program of this build (CLOUDSIM_EXECUTABLE in the environment overrides it).
std::string BuiltCloudsim();

struct ChildServerOptions {
  std::string stateDir;
  std::string tlsDir;      // empty: <stateDir>/tls
  std::string filesDir;    // empty: <stateDir>/files
  int port = 0;            // 0: any free port
  int pollSeconds = 0;     // > 0: push hold time
  std::string executable;  // empty: BuiltCloudsim()
  std::string logFile;     // the child's output; empty: <stateDir>/cloudsim.log
};

class ChildServer : public Admin {
 public:
  explicit ChildServer(ChildServerOptions options);
  ~ChildServer() override;
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  // Starts the program and waits (up to 30 s) until it listens.
  bool start(HVError* error = nullptr);
  // SIGTERM, then SIGKILL after 10 s; the exit status (128 + signal when killed), -1 when not running.
  int stop();
  // SIGKILL without warning, as a crash would; the state stays as last written.
  void kill();
  // Stops and starts again on the same port, so clients configured for it find it again.
  bool restart(HVError* error = nullptr);

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return endpoint_.port; }
  std::string baseURL() const { return endpoint_.url; }
  std::string caFile() const { return endpoint_.caFile; }
  const Endpoint& endpoint() const { return endpoint_; }

  std::optional<cv::Value> call(std::string_view operation, const cv::Value& parameters = {},
                                HVError* error = nullptr) override;
  bool putFile(const std::string& relativePath, std::span<const uint8_t> bytes, HVError* error = nullptr) override;

 private:
  int reap(int timeoutMilliseconds);

  ChildServerOptions options_;
  pid_t pid_ = -1;
  Endpoint endpoint_;
  std::optional<AdminClient> admin_;
};

}  // namespace cloudsim
