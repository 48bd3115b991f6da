// HVLaunchJob: a job of the system launchd domain, and the calls that submit, read and remove such
// jobs (with the authorization to modify system daemons, like the platform's job calls).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"

class HVLaunchJob {
 public:
  // How long remove() waits for launchd before it kills the job's process itself.
  static constexpr double kRemoveWaitSeconds = 30;

  const std::optional<std::string>& label() const { return label_; }
  void setLabel(std::optional<std::string> label) { label_ = std::move(label); }
  const std::optional<std::string>& program() const { return program_; }
  void setProgram(std::optional<std::string> program) { program_ = std::move(program); }
  const std::optional<std::vector<std::string>>& programArguments() const { return programArguments_; }
  void setProgramArguments(std::optional<std::vector<std::string>> arguments) { programArguments_ = std::move(arguments); }
  bool keepAlive() const { return keepAlive_; }
  void setKeepAlive(bool keepAlive) { keepAlive_ = keepAlive; }
  const std::optional<std::string>& standardOutPath() const { return standardOutPath_; }
  void setStandardOutPath(std::optional<std::string> path) { standardOutPath_ = std::move(path); }
  const std::optional<std::string>& standardErrorPath() const { return standardErrorPath_; }
  void setStandardErrorPath(std::optional<std::string> path) { standardErrorPath_ = std::move(path); }
  // Each mach service name mapped to its options ("ResetAtClose", "HideUntilCheckIn").
  const std::optional<cv::Dictionary>& machServices() const { return machServices_; }
  void setMachServices(std::optional<cv::Dictionary> services) { machServices_ = std::move(services); }

  // The job dictionary for submission: "Label", "Program", "ProgramArguments", "KeepAlive",
  // "StandardOutPath", "StandardErrorPath", "MachServices"; an unset property leaves its key out,
  // except "KeepAlive", which is always there as a boolean. The dictionary keeps its keys sorted:
  // a job dictionary, like the platform's, has no order that launchd or anyone else reads.
  cv::Dictionary dictionary() const;

  // The loaded job's dictionary in the system domain ("PID" while it runs), or nil.
  static std::optional<cv::Dictionary> get(const std::string& label);

  // Authorizes (kSMRightModifySystemDaemons), enables "system/<label>" with launchctl, then submits
  // the job. An authorization failure is a POSIX-domain error whose code is the authorization
  // status and whose description is its message; a job without a label is refused (EINVAL)
  // before anything is run.
  static bool submit(const HVLaunchJob& job, HVError* error = nullptr);

  // Removes the job on a thread of its own and waits up to `waitSeconds` for launchd. When launchd
  // takes longer (a daemon that ignores SIGTERM), the job's process is killed (SIGKILL) and the
  // call counts as a success; a kill that fails for another reason than a missing process returns
  // NO with its errno. The removal thread carries on on its own.
  static bool remove(const std::string& label, HVError* error = nullptr, double waitSeconds = kRemoveWaitSeconds);

 private:
  std::optional<std::string> label_;
  std::optional<std::string> program_;
  std::optional<std::vector<std::string>> programArguments_;
  bool keepAlive_ = false;
  std::optional<std::string> standardOutPath_;
  std::optional<std::string> standardErrorPath_;
  std::optional<cv::Dictionary> machServices_;
};
