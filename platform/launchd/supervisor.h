// The job table of the launchd daemon: which jobs are loaded, their processes, restarts of
// keep-alive jobs with a throttle, and stopping (SIGTERM, then SIGKILL after the exit timeout).
//
// Single-threaded: the daemon's loop calls every member, so nothing here needs a lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/launchd/job.h"
#include "platform/launchd/spawn.h"

namespace cv::launchd {

class Supervisor {
 public:
  using Clock = std::chrono::steady_clock;
  using Logger = std::function<void(const std::string&)>;

  struct Settings {
    double throttleInterval = 10;  // launchd's minimum time between two starts of a job
    double exitTimeout = 20;       // launchd's default grace between SIGTERM and SIGKILL
    SpawnContext spawn;
    std::string overridesPath;     // the enable/disable database; empty keeps it in memory
  };

  Supervisor(Settings settings, Logger logger);

  // Reads the enable/disable database; a missing file is an empty one.
  void loadOverrides();

  // Loads a job and starts it when it runs at load and is enabled. EEXIST for a loaded label.
  bool submit(JobSpec definition, HVError* error = nullptr);
  // Unloads a job. ESRCH for an unknown label. A running job gets SIGTERM (SIGKILL after its exit
  // timeout) and `gone` runs once its process was reaped; otherwise `gone` runs before returning.
  bool remove(const std::string& label, std::function<void()> gone, HVError* error = nullptr);
  // The job's dictionary with "PID" while it runs and "LastExitStatus" (a wait status) once it ran.
  std::optional<Dictionary> describe(const std::string& label) const;
  // {"Label", "PID"?, "LastExitStatus"?} for every loaded job, sorted by label.
  Array list() const;
  // Records the override (kept across restarts of the daemon); enabling starts a loaded job that
  // runs at load. Disabling leaves a running process alone, as launchd does.
  bool setDisabled(const std::string& label, bool disabled, HVError* error = nullptr);
  // Starts a loaded, enabled job that is not running (launchctl kickstart). ESRCH, or EPERM for a
  // disabled job (the platform answers "Service is disabled").
  bool start(const std::string& label, HVError* error = nullptr);

  // Reaps every exited child; exits of job processes update their jobs.
  void reapChildren();
  // Runs restarts and kills whose time has come.
  void runDueTimers();
  std::optional<Clock::time_point> nextDeadline() const;

  // Stops every job for the daemon's exit; no job starts again afterwards.
  void stopAll();
  bool stopping() const { return stopping_; }
  bool hasRunningJobs() const;

 private:
  struct Job {
    JobSpec definition;
    pid_t pid = 0;
    std::optional<int> lastExitStatus;
    std::optional<Clock::time_point> lastStart;
    std::optional<Clock::time_point> restartAt;
    std::optional<Clock::time_point> killAt;
    bool removing = false;
    std::vector<std::function<void()>> removeWaiters;
  };

  bool isEnabled(const Job& job) const;
  void startJob(Job& job);
  void scheduleRestart(Job& job);
  void terminate(Job& job);
  // `reap` collects the exit status; it runs after the job's process group was killed.
  void jobExited(pid_t pid, const std::function<int()>& reap);
  double throttleOf(const Job& job) const;
  double exitTimeoutOf(const Job& job) const;
  void saveOverrides();
  void log(const std::string& message) const { logger_(message); }

  Settings settings_;
  Logger logger_;
  std::map<std::string, Job, std::less<>> jobs_;
  std::map<std::string, bool, std::less<>> disabledOverrides_;
  bool stopping_ = false;
};

// "Exited with code 3", "Killed by signal 9 (Killed)".
std::string DescribeWaitStatus(int status);

}  // namespace cv::launchd
