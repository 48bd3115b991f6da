/*
 * Test support for running the daemon and its tools in a temporary root. InstallTools copies the
 * built binaries into the root. Daemon::start spawns launchd there in its own process group, with
 * the root named in its environment, and waits until its socket answers. stop() ends it and sweeps
 * leftover processes. KillProcessesOfRoot finds strays by scanning /proc environments for the root
 * entry, and TemporaryRoot's destructor runs the same sweep. RunProgram spawns a command and
 * collects its output and shell-style status.
 */
#include "platform/launchd/launchd_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/core/format.h"
#include "platform/fs/files.h"

// The process environment, copied into children by EnvironmentWith.
extern char** environ;

namespace cv::launchd::testing {

namespace {

// Copies this process's environment, drops entries whose name matches an entry of extra, and
// appends extra. With HOME=/x and PATH=/bin present and extra {"HOME=/y"}, the result is
// PATH=/bin, HOME=/y. The name is the text before '=', or the whole text when there is none.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> entries;
  auto overridden = [&extra](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const std::string& added : extra) {
      if (std::string_view(added).substr(0, added.find('=')) == name) return true;
    }
    return false;
  };
  for (char** entry = environ; entry && *entry; ++entry) {
    if (!overridden(*entry)) entries.emplace_back(*entry);
  }
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

// The pointers point into texts, so texts must stay alive and unresized while they are used. The
// trailing nullptr ends the array as argv and envp require.
std::vector<char*> CStrings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

bool CopyExecutable(const std::string& from, const std::string& to, HVError* error) {
  size_t slash = to.find_last_of('/');
  if (!fs::CreateDirectories(to.substr(0, slash), 0755, error)) return false;
  std::error_code failure;
  // An existing file is replaced; the error is the copy's code if there is one, else errno from
  // chmod.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, failure);
  if (failure || ::chmod(to.c_str(), 0755) != 0) {
    HVSetError(error, HVError::Posix(failure ? failure.value() : errno, to));
    return false;
  }
  return true;
}

// Whether a daemon accepts connections on the socket (the root may differ from CORVANE_ROOT).
bool Answers(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminating NUL must fit in sun_path; a longer path is reported as not
  // answering.
  if (socketPath.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A successful connect shows that something is listening; the socket is closed at once.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Shell convention: the exit code, or 128 plus the signal, so SIGKILL (9) gives 137.
int WaitStatusToShell(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

std::string BuiltLaunchd() { return CORVANE_BUILT_LAUNCHD; }
std::string BuiltLaunchctl() { return CORVANE_BUILT_LAUNCHCTL; }
std::string BuiltOpen() { return CORVANE_BUILT_OPEN; }

// Stops at the first copy that fails, leaving that copy's error.
bool InstallTools(const std::string& root, HVError* error) {
  return CopyExecutable(BuiltLaunchd(), root + "/sbin/launchd", error) &&
         CopyExecutable(BuiltLaunchctl(), root + "/bin/launchctl", error) &&
         CopyExecutable(BuiltOpen(), root + "/usr/bin/open", error);
}

TemporaryRoot::~TemporaryRoot() { KillProcessesOfRoot(path()); }

// Returns at once when a daemon is already running, even for a different root. Tools are installed
// only when launchd is not yet in the root.
bool Daemon::start(const std::string& root, const Options& options, HVError* error) {
  if (pid_ != 0) return true;
  root_ = root;
  const std::string executable = root + "/sbin/launchd";
  if (!fs::Exists(executable) && !InstallTools(root, error)) return false;
  if (!fs::CreateDirectories(root + "/var/log", 0755, error)) return false;

  std::vector<std::string> extra{"CORVANE_ROOT=" + root, Format("CORVANE_LAUNCHD_THROTTLE=%@", RealDescription(options.throttle)),
                                 Format("CORVANE_LAUNCHD_EXIT_TIMEOUT=%@", RealDescription(options.exitTimeout))};
  extra.insert(extra.end(), options.environment.begin(), options.environment.end());
  std::vector<std::string> environment = EnvironmentWith(extra);
  std::vector<char*> envp = CStrings(environment);
  std::vector<std::string> arguments{executable};
  std::vector<char*> argv = CStrings(arguments);
  const std::string logPath = root + "/var/log/launchd.log";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin reads /dev/null; stdout appends to the log, and stderr is a copy of stdout.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child gets an empty signal mask and default handlers for every signal, not the test's.
  // Setting process group 0 makes the daemon lead a new group whose id is its pid, which stop()
  // relies on for killpg.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    HVSetError(error, HVError::Posix(spawned, executable));
    return false;
  }
  pid_ = pid;

  bool exited = false;
  // Ends early when the child has exited, already reaped here, or once its socket accepts a
  // connection.
  const bool ready = WaitUntil([&] {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited = true;
      return true;
    }
    return Answers(root + "/var/run/launchd.sock");
  });
  if (exited || !ready) {
    // A child reaped above must not be signalled or waited for again, so pid_ is cleared before
    // stop() sweeps the root.
    if (exited) pid_ = 0;
    stop();
    HVSetError(error, HVError::WithDescription(std::string(kHVPOSIXErrorDomain), ECHILD,
                                               Format("launchd did not come up. Its log:\n%@", log())));
    return false;
  }
  return true;
}

// Sends SIGTERM and waits. Only on timeout does it kill the whole group and then the daemon, then
// block until it is reaped, retrying on EINTR. Returns the raw wait status, or -1 when no daemon
// was running.
int Daemon::stop() {
  int status = -1;
  if (pid_ != 0) {
    ::kill(pid_, SIGTERM);
    const bool ended = WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!ended) {
      ::killpg(pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = 0;
  }
  // Processes that left the group can still be found by their environment.
  if (!root_.empty()) KillProcessesOfRoot(root_);
  return status;
}

// An unreadable log yields an empty string.
std::string Daemon::log() const { return fs::ReadTextFile(root_ + "/var/log/launchd.log").value_or(""); }

// Up to 5 rounds, 50 ms apart, so that processes started during a sweep are caught by the next
// one; a round that finds nothing ends early. This process is skipped, and unreadable environments
// are passed over. Matching is exact per NUL-separated entry, so the root "/tmp/a" does not match
// "/tmp/ab".
void KillProcessesOfRoot(const std::string& root) {
  if (root.empty()) return;
  const std::string marker = "CORVANE_ROOT=" + root;
  for (int round = 0; round < 5; ++round) {
    bool found = false;
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    while (dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
      std::optional<std::string> environment = fs::ReadTextFile(Format("/proc/%ld/environ", pid));
      if (!environment) continue;
      size_t start = 0;
      while (start < environment->size()) {
        size_t stop = environment->find('\0', start);
        if (stop == std::string::npos) stop = environment->size();
        if (std::string_view(*environment).substr(start, stop - start) == marker) {
          ::kill(pid_t(pid), SIGKILL);
          found = true;
          break;
        }
        start = stop + 1;
      }
    }
    ::closedir(proc);
    if (!found) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// argv[0] is used as the path as given, with no PATH search. On a spawn failure the result holds
// the error text in standardError.
ProgramResult RunProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& extra) {
  ProgramResult result;
  std::vector<std::string> environment = EnvironmentWith(extra);
  std::vector<char*> envp = CStrings(environment);
  std::vector<std::string> copy = arguments;
  std::vector<char*> argv = CStrings(copy);
  int out[2], err[2];
  // The pipes are close-on-exec in the parent; the dup2 copies in the child do not carry that
  // flag, so the child keeps its stdout and stderr.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    result.standardError = std::strerror(spawned);
    return result;
  }
  // Both pipes are read as data arrives, so a child filling one pipe does not stall while the
  // other is being read.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.standardOutput, &result.standardError};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        sinks[i]->append(buffer, size_t(count));
      } else if (count == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  // Reaps the child only after both pipes are closed, retrying on EINTR.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WaitStatusToShell(status);
  return result;
}

// The condition is tested before the first sleep and once more after the deadline would pass, so a
// zero limit still checks once. Polls every 20 ms.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ProcessAlive(pid_t pid) {
  std::optional<std::string> stat = fs::ReadTextFile(Format("/proc/%d/stat", pid));
  if (!stat) return false;
  // The command name in stat can itself contain ')', so the state letter is found after the last
  // one. A zombie ('Z') counts as not alive, while an unreadable file means gone.
  const size_t paren = stat->rfind(')');
  return paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] != 'Z';
}

}  // namespace cv::launchd::testing
