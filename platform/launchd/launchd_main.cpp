// launchd: the supervisor daemon of the current root. Loads the job files of the LaunchDaemons
// folders, starts and keeps jobs alive, and serves the control socket (see README.md).
//
//   launchd [--throttle SECONDS] [--exit-timeout SECONDS]
//
// CORVANE_LAUNCHD_THROTTLE and CORVANE_LAUNCHD_EXIT_TIMEOUT set the same values; options win.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "platform/core/format.h"
#include "platform/core/root_path.h"
#include "platform/fs/files.h"
#include "platform/launchd/control_server.h"
#include "platform/launchd/job_files.h"
#include "platform/launchd/protocol.h"
#include "platform/launchd/supervisor.h"

namespace {

constexpr int kUsageError = 64;  // EX_USAGE

// Prints one line with local date and time to the millisecond, then launchd[pid] and the message.
// The milliseconds are tv_nsec / 1000000, so 123456789 ns prints as .123. The line is flushed at
// once, so it is already written if the process is killed right after.
void Log(const std::string& message) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::printf("%s.%03ld launchd[%d]: %s\n", stamp, now.tv_nsec / 1000000, int(getpid()), message.c_str());
  std::fflush(stdout);
}

// Accepts only a whole string that parses as a finite number from 0 to 86400. Null, empty, "1.5s",
// "-1", "inf" and "nan" all give nullopt, while "0" is accepted. errno is cleared first so a
// leftover value cannot reject a good number.
std::optional<double> ParseSeconds(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text, &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(value) || value < 0 || value > 86400) return std::nullopt;
  return value;
}

// An unset variable leaves the default in `value` and succeeds. A set but unparsable one, even an
// empty string, prints an error and fails.
bool ReadSetting(const char* variable, double& value) {
  const char* text = std::getenv(variable);
  if (!text) return true;
  std::optional<double> seconds = ParseSeconds(text);
  if (!seconds) {
    std::fprintf(stderr, "launchd: %s must be a number of seconds, not \"%s\"\n", variable, text);
    return false;
  }
  value = *seconds;
  return true;
}

// Turns the supervisor's next deadline into a poll timeout. No deadline gives -1, so poll waits
// for descriptors or signals only. A past deadline gives 0, and anything else is capped at one
// minute. Rounding up keeps poll from waking just before the deadline: 1500.2 ms left gives 1501.
int Milliseconds(std::optional<cv::launchd::Supervisor::Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - cv::launchd::Supervisor::Clock::now()).count();
  return left <= 0 ? 0 : int(std::min<long long>(left, 60'000));
}

}  // namespace

int main(int argc, char** argv) {
  cv::launchd::Supervisor::Settings settings;
  // The environment is read first and the options after it, so an option overrides its variable.
  if (!ReadSetting("CORVANE_LAUNCHD_THROTTLE", settings.throttleInterval) ||
      !ReadSetting("CORVANE_LAUNCHD_EXIT_TIMEOUT", settings.exitTimeout)) {
    return kUsageError;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    double* target = option == "--throttle" ? &settings.throttleInterval
                     : option == "--exit-timeout" ? &settings.exitTimeout
                                                  : nullptr;
    // An unknown option or a missing value leaves `seconds` empty, so the null `target` is never
    // written through.
    std::optional<double> seconds = target && i + 1 < argc ? ParseSeconds(argv[i + 1]) : std::nullopt;
    if (!seconds) {
      std::fprintf(stderr, "usage: launchd [--throttle SECONDS] [--exit-timeout SECONDS]\n");
      return kUsageError;
    }
    *target = *seconds;
    // Skips the value that was just consumed.
    ++i;
  }

  // Signals arrive through a descriptor so the loop handles them between its other work.
  sigset_t handled;
  sigemptyset(&handled);
  for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, signal);
  // The signals must be blocked before signalfd is created, or they would still get their default
  // action, which ends the process. The nonblocking flag lets the drain loop below stop once the
  // queue is empty.
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  const int signals = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) {
    Log(cv::Format("Could not create the signal descriptor: %s", std::strerror(errno)));
    return 1;
  }
  // Writing to a client that hung up then fails with EPIPE instead of killing the daemon.
  signal(SIGPIPE, SIG_IGN);
  // Orphans of our jobs (daemons that fork into the background) become ours to reap, as on a
  // system where launchd is the first process.
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  settings.spawn.baseEnvironment = cv::launchd::InheritedEnvironment();
  settings.spawn.defaultWorkingDirectory = cv::RootPath("/");
  settings.overridesPath = cv::RootPath("/var/db/launchd/disabled.plist");
  cv::launchd::Supervisor supervisor(settings, Log);
  // The overrides are loaded before any job is submitted, so a job that was disabled earlier stays
  // off when it is loaded from its file.
  supervisor.loadOverrides();

  HVError error;
  const std::string socketPath = cv::launchd::SocketPath();
  cv::launchd::ControlServer server(supervisor, Log);
  // The socket's folder under the root may not exist yet in a fresh root.
  if (!cv::fs::CreateDirectories(cv::RootPath("/var/run"), 0755, &error) || !server.listen(socketPath, &error)) {
    Log(cv::Format("Could not serve %@: %@", socketPath, error.localizedDescription()));
    return 1;
  }
  Log(cv::Format("Started (root %@, throttle %.1f s, exit timeout %.1f s); serving %@",
                 cv::RootPrefix().empty() ? "/" : cv::RootPrefix(), settings.throttleInterval, settings.exitTimeout,
                 socketPath));

  for (const std::string& folder : cv::launchd::JobFolders()) {
    for (cv::launchd::JobSpec& job : cv::launchd::ReadJobFolder(folder, Log)) {
      // The label is copied because `job` is moved into submit and is still needed for the error
      // message.
      const std::string label = job.label;
      // A job that fails to load is logged and the remaining files still load.
      if (!supervisor.submit(std::move(job), &error)) {
        Log(cv::Format("Could not load job %@ from %@: %@", label, folder, error.localizedDescription()));
      }
    }
  }

  for (;;) {
    // The list is rebuilt on each pass. The signal descriptor stays at index 0 and the server
    // appends its own descriptors after it.
    std::vector<pollfd> fds{{signals, POLLIN, 0}};
    server.collect(fds);
    // EINTR is treated like a timeout, so the rest of the pass still runs.
    if (poll(fds.data(), fds.size(), Milliseconds(supervisor.nextDeadline())) < 0 && errno != EINTR) {
      Log(cv::Format("poll failed: %s", std::strerror(errno)));
      break;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      // Several SIGCHLDs can arrive as one record, so reaping runs once after the whole queue has
      // been drained and not once per record.
      while (read(signals, &info, sizeof info) == ssize_t(sizeof info)) {
        if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) {
          // A repeated SIGTERM or SIGINT calls stopAll again but is logged only the first time.
          if (!supervisor.stopping()) Log(cv::Format("Received %s; stopping every job", strsignal(int(info.ssi_signo))));
          server.stopListening();
          supervisor.stopAll();
        } else if (info.ssi_signo == SIGHUP) {
          Log("Received SIGHUP; ignored");
        }
      }
      supervisor.reapChildren();
    }
    server.dispatch(fds);
    supervisor.runDueTimers();
    // The daemon leaves only after a stop was requested and every job has ended, so stopAll's
    // SIGTERM and SIGKILL handling can finish first.
    if (supervisor.stopping() && !supervisor.hasRunningJobs()) break;
  }

  // This is reached either after stopping or when poll fails. A second stopListening after a
  // signal is expected to do nothing harmful.
  server.stopListening();
  server.flush();
  Log("Exiting");
  return 0;
}
