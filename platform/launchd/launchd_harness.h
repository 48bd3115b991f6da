// Test support for programs that run on the launchd layer: a temporary root with launchd,
// launchctl and open installed where the system expects them, a daemon started in it, and a
// clean-up that leaves no process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/testing/temporary_root.h"

namespace cv::launchd::testing {

// The built tools.
std::string BuiltLaunchd();
std::string BuiltLaunchctl();
std::string BuiltOpen();

// Copies the tools to <root>/sbin/launchd, <root>/bin/launchctl and <root>/usr/bin/open (copies,
// not links: the daemon is found by the path of its executable).
bool InstallTools(const std::string& root, HVError* error = nullptr);

// A fresh folder under /tmp (mode 0755, so unprivileged test users can reach sockets in it),
// exported as CORVANE_ROOT for the life of the object; removed with everything in it afterwards.
class TemporaryRoot : public cv::testing::TemporaryRoot {
 public:
  TemporaryRoot() : cv::testing::TemporaryRoot("corvane-launchd") {}
  // Kills whatever still runs from this root before the folder goes.
  ~TemporaryRoot() override;
};

// launchd running from <root>/sbin/launchd in a process group of its own, logging to
// <root>/var/log/launchd.log.
class Daemon {
 public:
  struct Options {
    double throttle = 0.2;     // CORVANE_LAUNCHD_THROTTLE
    double exitTimeout = 1.0;  // CORVANE_LAUNCHD_EXIT_TIMEOUT
    std::vector<std::string> environment;  // extra NAME=value entries
  };

  Daemon() = default;
  ~Daemon() { stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Installs the tools when missing, starts the daemon and waits until it answers on its socket.
  bool start(const std::string& root, const Options& options, HVError* error = nullptr);
  bool start(const std::string& root, HVError* error = nullptr) { return start(root, Options(), error); }
  // SIGTERM and a wait for the daemon to stop its jobs; SIGKILL if it does not; then every
  // process still carrying this root in its environment is killed. Returns the daemon's wait
  // status (-1 when it was not running).
  int stop();
  pid_t pid() const { return pid_; }
  std::string log() const;

 private:
  pid_t pid_ = 0;
  std::string root_;
};

// SIGKILL to every process other than the caller whose environment holds CORVANE_ROOT=<root>.
void KillProcessesOfRoot(const std::string& root);

struct ProgramResult {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string standardOutput;
  std::string standardError;
};
// Runs a program to completion with extra NAME=value environment entries, capturing its output.
ProgramResult RunProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {});

// Polls `condition` until it holds or `limit` has passed; returns whether it held.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Whether a process with this pid exists (zombies count as gone).
bool ProcessAlive(pid_t pid);

}  // namespace cv::launchd::testing
