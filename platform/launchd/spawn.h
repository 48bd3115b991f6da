// Starting a job's process the way launchd does: its own session, the job's user and groups,
// standard streams from the job's paths (opened by the daemon's side before privileges drop),
// working directory and umask, and the job's environment.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/launchd/job.h"

namespace cv::launchd {

struct SpawnContext {
  // Every job's environment before its own variables: the daemon's environment less its own
  // settings, so jobs see CORVANE_ROOT and whatever the system-wide environment holds.
  std::vector<std::pair<std::string, std::string>> baseEnvironment;
  // Working directory of jobs without "WorkingDirectory": the root of the file system in use.
  std::string defaultWorkingDirectory = "/";
};

// The environment a job's process receives: the base, then HOME, USER, LOGNAME and SHELL of the
// job's "UserName", then the job's "EnvironmentVariables" (later entries win).
std::vector<std::string> JobEnvironment(const JobSpec& job, const SpawnContext& context);

// Starts the job's process and returns its pid once the program was executed. Fails, with nothing
// left running, when the user or group is unknown, a standard stream cannot be opened, the
// working directory or the program is missing, or privileges cannot be changed; the error names
// the step.
std::optional<pid_t> SpawnJob(const JobSpec& job, const SpawnContext& context, HVError* error = nullptr);

// The daemon's environment as the base for jobs: everything except CORVANE_LAUNCHD_* settings.
std::vector<std::pair<std::string, std::string>> InheritedEnvironment();

}  // namespace cv::launchd
