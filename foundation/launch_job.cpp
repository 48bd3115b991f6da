#include "foundation/launch_job.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <limits>
#include <memory>

#include "foundation/processes.h"
#include "foundation/thread_utils.h"
#include "platform/authorization/authorization.h"
#include "platform/core/root_path.h"
#include "platform/launchd/client.h"
#include "platform/runloop/semaphore.h"

namespace {

using cv::security::Authorization;

// The authorization every job change needs, or the POSIX-domain error that reports its status.
std::shared_ptr<Authorization> AuthorizeJobChange(HVError* error) {
  const cv::security::AuthorizationRights rights = {{std::string(cv::security::kSMRightModifySystemDaemons)}};
  HVError authorizationError;
  auto authorization = Authorization::Create(rights, cv::security::kAuthorizationFlagDefaults, &authorizationError);
  if (!authorization) {
    const auto status = cv::security::OSStatus(authorizationError.code());
    HVSetError(error, HVError::WithDescription(std::string(kHVPOSIXErrorDomain), status,
                                               cv::security::CopyErrorMessageString(status)));
  }
  return authorization;
}

// What the removal thread hands back; read by the caller only once the thread signalled.
struct RemovalOutcome {
  bool removed = false;
  HVError error;
};

}  // namespace

cv::Dictionary HVLaunchJob::dictionary() const {
  cv::Dictionary job;
  if (label_) job["Label"] = *label_;
  if (program_) job["Program"] = *program_;
  if (programArguments_) {
    cv::Array arguments(programArguments_->begin(), programArguments_->end());
    job["ProgramArguments"] = std::move(arguments);
  }
  job["KeepAlive"] = keepAlive_;
  if (standardOutPath_) job["StandardOutPath"] = *standardOutPath_;
  if (standardErrorPath_) job["StandardErrorPath"] = *standardErrorPath_;
  if (machServices_) job["MachServices"] = *machServices_;
  return job;
}

std::optional<cv::Dictionary> HVLaunchJob::get(const std::string& label) { return cv::launchd::Get(label); }

bool HVLaunchJob::submit(const HVLaunchJob& job, HVError* error) {
  auto authorization = AuthorizeJobChange(error);
  if (!authorization) return false;
  if (!job.label_ || job.label_->empty()) {
    HVSetError(error, HVError::Posix(EINVAL));
    return false;
  }
  // A job the administrator once disabled would be loaded but never started. The tool's verdict
  // does not matter: submitting reports what counts. Its messages are not ours to print.
  std::string ignoredOutput;
  std::string ignoredErrors;
  RunTask(cv::RootPath("/bin/launchctl"), {"enable", "system/" + *job.label_}, &ignoredOutput, &ignoredErrors);
  return cv::launchd::Submit(job.dictionary(), error);
}

bool HVLaunchJob::remove(const std::string& label, HVError* error, double waitSeconds) {
  auto outcome = std::make_shared<RemovalOutcome>();
  auto finished = std::make_shared<cv::Semaphore>();
  auto thread = hv::threadWithBlock([label, outcome, finished] {
    if (auto authorization = AuthorizeJobChange(&outcome->error)) {
      outcome->removed = cv::launchd::Remove(label, &outcome->error);
      authorization->free();
    }
    finished->signal();
  });
  thread->setName("HVLaunchJob.remove");
  if (!thread->start()) {
    HVSetError(error, HVError::Posix(EAGAIN));
    return false;
  }
  thread->detach();

  if (finished->waitFor(waitSeconds)) {
    if (!outcome->removed) HVSetError(error, outcome->error);
    return outcome->removed;
  }

  // launchd is still waiting for the job to exit: end it ourselves.
  auto job = get(label);
  const cv::Value* pid = nullptr;
  if (job) {
    auto entry = job->find("PID");
    if (entry != job->end() && entry->second.isInteger()) pid = &entry->second;
  }
  // Only a real process: kill() with 0 or a negative number would signal whole process groups.
  if (pid && pid->integerValue() > 0 && pid->integerValue() <= std::numeric_limits<pid_t>::max()) {
    if (::kill(pid_t(pid->integerValue()), SIGKILL) != 0 && errno != ESRCH) {
      HVSetError(error, HVError::Posix(errno));
      return false;
    }
  }
  return true;
}
