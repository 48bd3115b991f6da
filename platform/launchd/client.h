// The client side of launchd's control socket: what ServiceManagement's job calls do on the platform.
//
// Every call opens its own connection, so calls are safe from any thread. Failures are POSIX-domain
// errors with the platform's codes: ESRCH (3) for a label that is not loaded, EEXIST (17) for
// submitting a label that is, EPERM (1) for a caller that may not change jobs, EINVAL (22) for a
// malformed job, ECONNREFUSED or ENOENT when no launchd serves the current root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/value.h"

namespace cv::launchd {

// Loads a job in the system domain and starts it when it has "RunAtLoad" or "KeepAlive".
bool Submit(const Dictionary& job, HVError* error = nullptr);

// Unloads a job: launchd sends its process SIGTERM, then SIGKILL after the job's exit timeout.
// Blocks until the job is gone, or returns at once with ESRCH when no such job is loaded.
bool Remove(std::string_view label, HVError* error = nullptr);

// The loaded job's dictionary as submitted, with "PID" (integer) while it runs and
// "LastExitStatus" (a wait status) once it ran; nullopt when no such job is loaded (ESRCH) or
// launchd cannot be reached.
std::optional<Dictionary> Get(std::string_view label, HVError* error = nullptr);

// {"Label", "PID"?, "LastExitStatus"?} for every loaded job.
std::optional<Array> List(HVError* error = nullptr);

// Enables or disables "system/<label>"; the setting outlives the job and launchd's restarts.
bool Enable(std::string_view target, HVError* error = nullptr);
bool Disable(std::string_view target, HVError* error = nullptr);
// Starts a loaded job of "system/<label>" that is not running (launchctl kickstart).
bool Start(std::string_view target, HVError* error = nullptr);

}  // namespace cv::launchd
