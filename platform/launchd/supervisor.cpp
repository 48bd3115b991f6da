/*
 * Keeps the table of loaded jobs, keyed by label, and moves each job through start, exit and
 * restart. submit, start and setDisabled start processes through startJob; reapChildren finds
 * exits and hands them to jobExited, which either finishes a pending removal or asks
 * scheduleRestart for a throttled restart time. Deadlines live on each job as restartAt and
 * killAt, so the daemon's loop should sleep until nextDeadline and then call runDueTimers. A job's
 * pid is 0 whenever it has no running process. The enable/disable overrides, read by loadOverrides
 * and written by setDisabled, win over a job's own disabled flag.
 */
#include "platform/launchd/supervisor.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include "platform/core/format.h"
#include "platform/fs/files.h"
#include "platform/serialization/property_list.h"

namespace cv::launchd {

namespace {

using Seconds = std::chrono::duration<double>;

HVError PosixError(int code, std::string description) {
  return HVError::WithDescription(std::string(kHVPOSIXErrorDomain), code, std::move(description));
}

// Converts a fractional number of seconds to the supervisor clock's duration and adds it to now;
// After(0) is due at once.
Supervisor::Clock::time_point After(double seconds) {
  return Supervisor::Clock::now() + std::chrono::duration_cast<Supervisor::Clock::duration>(Seconds(seconds));
}

// "/var/db/overrides.plist" gives "/var/db"; "/x" (slash at 0) and a path with no slash both give
// "/".
std::string ParentFolder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

// A status that is neither an exit nor a signal, such as a stop, falls through to the raw number.
std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return Format("exited with code %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return Format("killed by signal %d (%s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
  return Format("ended with status %d", status);
}

Supervisor::Supervisor(Settings settings, Logger logger) : settings_(std::move(settings)), logger_(std::move(logger)) {}

void Supervisor::loadOverrides() {
  // A missing file leaves the overrides empty, and no file is created until the first save.
  if (settings_.overridesPath.empty() || !fs::Exists(settings_.overridesPath)) return;
  HVError error;
  std::optional<Value> database = plist::ReadFile(settings_.overridesPath, &error);
  if (!database || !database->isDictionary()) {
    log(Format("Ignoring unreadable enable/disable database %@: %@", settings_.overridesPath,
               database ? std::string("not a dictionary") : error.localizedDescription()));
    return;
  }
  // Only number entries count, read as booleans; other values are skipped without a log line.
  for (const auto& [label, disabled] : *database->dictionary()) {
    if (disabled.isNumber()) disabledOverrides_[label] = disabled.boolValue();
  }
}

void Supervisor::saveOverrides() {
  if (settings_.overridesPath.empty()) return;
  Value database = Value::Dict();
  // The whole map is written each time, so the file mirrors every override set so far, including
  // overrides for labels that are not loaded.
  for (const auto& [label, disabled] : disabledOverrides_) database[label] = disabled;
  HVError error;
  if (!fs::CreateDirectories(ParentFolder(settings_.overridesPath), 0755, &error) ||
      !plist::WriteFile(settings_.overridesPath, database, &error)) {
    log(Format("Could not save the enable/disable database %@: %@", settings_.overridesPath, error.localizedDescription()));
  }
}

bool Supervisor::isEnabled(const Job& job) const {
  auto override = disabledOverrides_.find(job.definition.label);
  // An override for the label, true meaning disabled, wins over the job's own flag; with no
  // override the definition decides.
  return override != disabledOverrides_.end() ? !override->second : !job.definition.disabled;
}

double Supervisor::throttleOf(const Job& job) const {
  return job.definition.throttleInterval.value_or(settings_.throttleInterval);
}

double Supervisor::exitTimeoutOf(const Job& job) const { return job.definition.exitTimeout.value_or(settings_.exitTimeout); }

bool Supervisor::submit(JobSpec definition, HVError* error) {
  if (stopping_) {
    HVSetError(error, PosixError(ESHUTDOWN, "launchd is shutting down."));
    return false;
  }
  if (jobs_.contains(definition.label)) {
    HVSetError(error, HVError::Posix(EEXIST));
    return false;
  }
  // The label is copied first because the definition is moved into the table on the next line.
  const std::string label = definition.label;
  Job& job = jobs_.emplace(label, Job{.definition = std::move(definition)}).first->second;
  log(Format("Loaded job %@", label));
  if (!job.definition.runsWhenLoaded()) return true;
  if (!isEnabled(job)) {
    log(Format("Job %@ is disabled; not starting it", label));
    return true;
  }
  startJob(job);
  return true;
}

void Supervisor::startJob(Job& job) {
  job.restartAt.reset();
  job.lastStart = Clock::now();
  HVError error;
  std::optional<pid_t> pid = SpawnJob(job.definition, settings_.spawn, &error);
  if (!pid) {
    log(Format("Could not start job %@: %@", job.definition.label, error.localizedDescription()));
    // Exit codes sit in the second byte of a wait status: 78 << 8 is 19968, which WEXITSTATUS
    // reads back as 78.
    job.lastExitStatus = 78 << 8;  // EX_CONFIG, as a wait status
    scheduleRestart(job);
    return;
  }
  job.pid = *pid;
  log(Format("Started job %@ (pid %d)", job.definition.label, job.pid));
}

void Supervisor::scheduleRestart(Job& job) {
  // No restart for jobs that are not kept alive, are being removed or are disabled, or while the
  // daemon stops.
  if (!job.definition.keepAlive || job.removing || stopping_ || !isEnabled(job)) return;
  const double throttle = throttleOf(job);
  // With a throttle of 10 seconds, a job that ran 3 seconds waits 7 more; one that ran 12 seconds,
  // or has no recorded start, restarts at once.
  const double ran = job.lastStart ? std::chrono::duration_cast<Seconds>(Clock::now() - *job.lastStart).count() : throttle;
  const double delay = ran < throttle ? throttle - ran : 0;
  if (delay > 0) {
    log(Format("Job %@ only ran for %.1f seconds. Pushing respawn out by %.1f seconds.", job.definition.label, ran, delay));
  }
  job.restartAt = After(delay);
}

void Supervisor::terminate(Job& job) {
  job.restartAt.reset();
  if (job.pid == 0) return;
  // A process that no longer exists is not worth a log line; any other failure is logged, and the
  // kill deadline is still set.
  if (::kill(job.pid, SIGTERM) != 0 && errno != ESRCH) {
    log(Format("Could not send SIGTERM to job %@ (pid %d): %s", job.definition.label, job.pid, std::strerror(errno)));
  }
  // An existing deadline is kept, so repeated terminate calls do not push the SIGKILL further out.
  if (!job.killAt) job.killAt = After(exitTimeoutOf(job));
}

bool Supervisor::remove(const std::string& label, std::function<void()> gone, HVError* error) {
  auto it = jobs_.find(label);
  if (it == jobs_.end()) {
    HVSetError(error, HVError::Posix(ESRCH));
    return false;
  }
  Job& job = it->second;
  // With no process the job goes at once: waiters are moved out before erase destroys the Job
  // holding them, then run with the label already gone.
  if (job.pid == 0) {
    std::vector<std::function<void()>> waiters = std::move(job.removeWaiters);
    jobs_.erase(it);
    log(Format("Removed job %@", label));
    for (auto& waiter : waiters) waiter();
    if (gone) gone();
    return true;
  }
  // A second remove of a running job only adds its callback; the SIGTERM and kill deadline come
  // from the first one.
  if (gone) job.removeWaiters.push_back(std::move(gone));
  if (!job.removing) {
    job.removing = true;
    log(Format("Removing job %@: stopping pid %d", label, job.pid));
    terminate(job);
  }
  return true;
}

std::optional<Dictionary> Supervisor::describe(const std::string& label) const {
  auto it = jobs_.find(label);
  if (it == jobs_.end()) return std::nullopt;
  Dictionary description = it->second.definition.dictionary;
  if (it->second.pid != 0) description["PID"] = it->second.pid;
  if (it->second.lastExitStatus) description["LastExitStatus"] = *it->second.lastExitStatus;
  return description;
}

Array Supervisor::list() const {
  Array entries;
  for (const auto& [label, job] : jobs_) {
    Value entry = Value::Dict({{"Label", label}});
    if (job.pid != 0) entry["PID"] = job.pid;
    if (job.lastExitStatus) entry["LastExitStatus"] = *job.lastExitStatus;
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool Supervisor::setDisabled(const std::string& label, bool disabled, HVError*) {
  disabledOverrides_[label] = disabled;
  saveOverrides();
  log(Format("%@ %@", disabled ? "Disabled" : "Enabled", label));
  auto it = jobs_.find(label);
  if (!disabled && it != jobs_.end()) {
    Job& job = it->second;
    // Enabling starts a job only when it runs at load and has no process, no pending restart, no
    // removal under way and the daemon is not stopping.
    if (job.definition.runsWhenLoaded() && job.pid == 0 && !job.restartAt && !job.removing && !stopping_) startJob(job);
  }
  return true;
}

bool Supervisor::start(const std::string& label, HVError* error) {
  auto it = jobs_.find(label);
  if (it == jobs_.end()) {
    HVSetError(error, HVError::Posix(ESRCH));
    return false;
  }
  Job& job = it->second;
  if (!isEnabled(job)) {
    HVSetError(error, PosixError(EPERM, "Service is disabled"));
    return false;
  }
  if (job.removing || stopping_) {
    HVSetError(error, PosixError(ESHUTDOWN, "The job is being removed."));
    return false;
  }
  // A job that already runs is left as it is and the call still succeeds.
  if (job.pid == 0) startJob(job);
  return true;
}

void Supervisor::reapChildren() {
  for (;;) {
    // Look before reaping: while the zombie exists its pid (and so its process group id) cannot be
    // reused, so the group kill in jobExited cannot hit a stranger.
    siginfo_t info{};
    // WNOWAIT leaves the exited child as a zombie; with WNOHANG, si_pid stays 0 when no child has
    // exited, and errors such as having no children end the loop.
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (info.si_pid == 0) return;
    const pid_t pid = info.si_pid;
    int status = 0;
    jobExited(pid, [&] {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    });
  }
}

void Supervisor::jobExited(pid_t pid, const std::function<int()>& reap) {
  auto it = jobs_.begin();
  while (it != jobs_.end() && it->second.pid != pid) ++it;
  if (it == jobs_.end()) {
    reap();  // an orphan handed to us as the subreaper
    return;
  }
  Job& job = it->second;
  // Whatever the job left behind in its session goes with it, unless it asked otherwise.
  if (!job.definition.abandonProcessGroup) ::killpg(pid, SIGKILL);
  const int status = reap();
  // Clearing pid and killAt before the removal or restart decision makes the job count as not
  // running for every later check.
  job.pid = 0;
  job.killAt.reset();
  job.lastExitStatus = status;
  log(Format("Job %@ (pid %d) %@", job.definition.label, pid, DescribeWaitStatus(status)));
  if (job.removing) {
    std::vector<std::function<void()>> waiters = std::move(job.removeWaiters);
    log(Format("Removed job %@", job.definition.label));
    jobs_.erase(it);
    for (auto& waiter : waiters) waiter();
    return;
  }
  scheduleRestart(job);
}

void Supervisor::runDueTimers() {
  const Clock::time_point now = Clock::now();
  for (auto& [label, job] : jobs_) {
    // Sends SIGKILL once: to the group the job's process leads, and to the process itself, then
    // clears the deadline.
    if (job.killAt && *job.killAt <= now && job.pid != 0) {
      log(Format("Job %@ (pid %d) did not exit within %.1f seconds of SIGTERM; sending SIGKILL", label, job.pid,
                 exitTimeoutOf(job)));
      ::killpg(job.pid, SIGKILL);
      ::kill(job.pid, SIGKILL);
      job.killAt.reset();
    }
    // startJob clears restartAt, so a due restart fires only once.
    if (job.restartAt && *job.restartAt <= now && job.pid == 0) startJob(job);
  }
}

std::optional<Supervisor::Clock::time_point> Supervisor::nextDeadline() const {
  std::optional<Clock::time_point> next;
  for (const auto& [label, job] : jobs_) {
    // The earliest pending kill or restart across all jobs; nullopt when no job waits on anything,
    // so the caller can sleep until woken.
    for (const auto& deadline : {job.killAt, job.restartAt}) {
      if (deadline && (!next || *deadline < *next)) next = deadline;
    }
  }
  return next;
}

void Supervisor::stopAll() {
  if (stopping_) return;
  // Set before terminating, so scheduleRestart refuses every job from now on; terminate also
  // clears restarts that were already pending.
  stopping_ = true;
  for (auto& [label, job] : jobs_) {
    if (job.pid != 0) log(Format("Stopping job %@ (pid %d)", label, job.pid));
    terminate(job);
  }
}

bool Supervisor::hasRunningJobs() const {
  for (const auto& [label, job] : jobs_) {
    if (job.pid != 0) return true;
  }
  return false;
}

}  // namespace cv::launchd
