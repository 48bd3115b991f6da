// Fixtures for the XPC tests: a scratch root, helper processes, bounded waits.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/runloop/semaphore.h"

namespace cv::xpc::testing {

// Long enough for a loaded machine; a wait that runs out is a failure, not a timing measurement.
inline constexpr double kWaitSeconds = 20;

inline bool Await(Semaphore& semaphore) { return semaphore.waitFor(kWaitSeconds); }

// A fresh folder (mode 0755, so unprivileged helpers can reach the services in it) set as
// CORVANE_ROOT for the object's lifetime.
class ScratchRoot {
 public:
  ScratchRoot();
  ~ScratchRoot();
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> previous_;
};

// A run of the helper program with pipes on its standard input and output. Killed and reaped at
// destruction if still running.
class HelperProcess {
 public:
  struct Credentials {
    uid_t uid;
    gid_t gid;
  };
  static std::optional<HelperProcess> Start(const std::vector<std::string>& arguments,
                                            std::optional<Credentials> as = std::nullopt);
  HelperProcess(HelperProcess&& other) noexcept;
  HelperProcess& operator=(HelperProcess&&) = delete;
  ~HelperProcess();

  pid_t pid() const { return pid_; }
  // The next line of its output (without the newline); nullopt at its end or after kWaitSeconds.
  std::optional<std::string> readLine();
  // Closes its input and waits for it; the exit status, or 128 + signal.
  int finish();
  // SIGKILL and reap.
  void kill();

 private:
  HelperProcess(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}
  int reap();

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
};

// The helper program built beside the tests.
std::string HelperPath();

}  // namespace cv::xpc::testing
