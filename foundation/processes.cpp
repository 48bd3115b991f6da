/*
 * Wraps the platform process helpers in the shared process API: running a tool, reading the
 * process table and finding processes by executable path. RunTask fills a TaskRequest and asks
 * only for the pipes whose out-parameters were given. It turns a launch failure into a
 * POSIX-domain EINVAL error that carries the platform's reason as its underlying error.
 * EnumerateProcesses feeds PIDForPath, which in turn backs the two daemon lookups.
 * OpenApplicationAsUser runs launchctl through RunTask and repackages its failures.
 */
#include "foundation/processes.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/core/format.h"
#include "platform/core/root_path.h"
#include "platform/system/processes.h"
#include "platform/system/task.h"

namespace {

constexpr int kInvalidArgument = EINVAL;  // 22

// Builds the outer error. Its description formats the reason's code with strerror, so the reason's
// code is read as an errno value.
HVError LaunchError(const std::string& launchPath, const HVError& reason) {
  HVError error(std::string(kHVPOSIXErrorDomain), kInvalidArgument,
                {{std::string(kHVLocalizedDescriptionKey),
                  cv::Format("Could not launch %@: %s", launchPath, std::strerror(static_cast<int>(reason.code())))}});
  error.setUnderlyingError(reason);
  return error;
}

// The canonical form of the path from realpath, or nullopt when a component is missing or cannot
// be resolved.
std::optional<std::string> Resolved(std::string_view path) {
  char buffer[PATH_MAX];
  std::string copy(path);
  if (!::realpath(copy.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

}  // namespace

std::optional<std::string> PathForPID(pid_t pid) { return cv::system::ExecutablePath(pid); }

int RunTask(const std::string& launchPath, const std::vector<std::string>& arguments, std::string* standardOutput,
            std::string* standardError, HVError* error) {
  cv::system::TaskRequest request;
  request.launchPath = launchPath;
  request.arguments = arguments;
  request.captureStandardOutput = standardOutput != nullptr;
  request.captureStandardError = standardError != nullptr;
  HVError reason;
  auto result = cv::system::RunProcess(request, &reason);
  if (!result) {
    HVSetError(error, LaunchError(launchPath, reason));
    // -1 means no child ran; the output out-parameters are left as they were.
    return -1;
  }
  if (standardOutput) *standardOutput = std::move(result->standardOutput);
  if (standardError) *standardError = std::move(result->standardError);
  return result->status();
}

int EnumerateProcesses(const std::function<bool(pid_t pid, const std::string& path)>& block) {
  HVError error;
  auto pids = cv::system::ProcessIDs(&error);
  // Only ENOMEM is passed on as it is; any other failure to list the pids is reported as EAGAIN.
  if (!pids) return error.code() == ENOMEM ? ENOMEM : EAGAIN;
  for (pid_t pid : *pids) {
    auto path = cv::system::ExecutablePath(pid);
    // Processes whose path cannot be read are skipped without reaching the block.
    if (!path) continue;
    if (block(pid, *path)) break;
  }
  return 0;
}

pid_t PIDForPath(std::string_view path) {
  if (path.empty()) return -1;
  std::optional<std::string> resolved = Resolved(path);
  // When resolving changes nothing, the second comparison would only repeat the first, so it is
  // dropped. A path that cannot be resolved keeps only the literal comparison.
  if (resolved && *resolved == path) resolved.reset();
  pid_t found = -1;
  EnumerateProcesses([&](pid_t pid, const std::string& executable) {
    // A prefix match, so "/sbin/laun" finds "/sbin/launchd". The first match in enumeration order
    // wins and stops the walk.
    if (executable.starts_with(path) || (resolved && executable.starts_with(*resolved))) {
      found = pid;
      return true;
    }
    return false;
  });
  return found;
}

pid_t InstallerDaemonPID() {
  return PIDForPath(cv::RootPath("/System/Library/PrivateFrameworks/PackageKit.framework/Versions/A/Resources/installd"));
}

pid_t LaunchdPID() { return PIDForPath(cv::RootPath("/sbin/launchd")); }

bool OpenApplicationAsUser(const std::string& applicationPath, uid_t uid, const std::vector<std::string>& arguments,
                           HVError* error) {
  std::vector<std::string> launchArguments = {"asuser", std::to_string(uid), cv::RootPath("/usr/bin/open"),
                                              applicationPath};
  if (!arguments.empty()) {
    launchArguments.push_back("--args");
    launchArguments.insert(launchArguments.end(), arguments.begin(), arguments.end());
  }
  std::string out, err;
  HVError taskError;
  int status = RunTask(cv::RootPath("/bin/launchctl"), launchArguments, &out, &err, &taskError);
  if (status == 0) return true;
  // Code 22 is used whether the tool failed to launch or ran and exited non-zero. The captured
  // texts go into the user info under "out" and "err" in both cases.
  HVError failure(std::string(kHVPOSIXErrorDomain), kInvalidArgument, {{"out", out}, {"err", err}});
  // Only a failed launch has an underlying error; a tool that ran and failed speaks through out/err.
  if (!taskError.domain().empty()) failure.setUnderlyingError(taskError);
  HVSetError(error, std::move(failure));
  return false;
}
