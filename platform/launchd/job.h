// A launchd job as the daemon keeps it: the submitted dictionary, read and checked once.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"

namespace cv::launchd {

struct JobSpec {
  std::string label;
  // The file executed: "Program", else the first of "ProgramArguments" (searched in PATH when it
  // has no slash, as execvp would).
  std::string program;
  // argv including argv[0]: "ProgramArguments", else just the program.
  std::vector<std::string> arguments;
  bool keepAlive = false;
  bool runAtLoad = false;
  bool disabled = false;  // the job file's own "Disabled"; the enable/disable overrides win over it
  std::optional<std::string> standardInPath;
  std::optional<std::string> standardOutPath;
  std::optional<std::string> standardErrorPath;
  std::optional<std::string> userName;
  std::optional<std::string> groupName;
  std::optional<std::string> workingDirectory;
  std::vector<std::pair<std::string, std::string>> environment;  // "EnvironmentVariables"
  std::optional<mode_t> umask;
  std::optional<double> throttleInterval;  // seconds; the daemon's default when absent
  std::optional<double> exitTimeout;       // seconds between SIGTERM and SIGKILL ("ExitTimeOut")
  bool abandonProcessGroup = false;
  // Kept for the job's description only: each service is checked in by the job's process itself,
  // which creates its own listening socket through the XPC layer.
  Dictionary machServices;
  // The dictionary as submitted, returned by "get" with the run-time entries added.
  Dictionary dictionary;

  bool runsWhenLoaded() const { return runAtLoad || keepAlive; }
};

// Reads a job dictionary. Fails with a POSIX EINVAL error naming the offending key when the
// dictionary lacks "Label" or a program, or when a known key has the wrong type or value. Keys this
// daemon does not know are kept in the dictionary and otherwise ignored, as launchd does.
std::optional<JobSpec> ParseJob(const Value& job, HVError* error = nullptr);

}  // namespace cv::launchd
