/*
 * Starts a launchd job as a child process with the streams, working directory, umask, credentials
 * and environment its JobSpec asks for. SpawnJob first does every lookup, file open and
 * allocation: credentials, stream files, environment, PATH search, and the argv and envp arrays.
 * Only then does it fork, and the child runs a fixed sequence of system calls ending in execve. A
 * close-on-exec pipe carries the outcome: a successful exec closes the pipe with nothing written,
 * while a failing step writes a ChildFailure that the parent turns into an error naming the step.
 */
#include "platform/launchd/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/format.h"
#include "platform/system/passwd.h"

extern char** environ;

namespace cv::launchd {

namespace {

// The PATH a job gets when neither the base environment nor the job sets one.
constexpr char kDefaultPath[] = "/usr/bin:/bin:/usr/sbin:/sbin";

// What the child reports through the status pipe when a step before exec fails.
struct ChildFailure {
  // A ChildStep value naming the call that failed.
  int step;
  // The errno left by that call.
  int error;
};

// Listed in the order the child performs them. StepName also falls back to the exec wording for
// any unknown value.
enum ChildStep { kStepSession, kStepStreams, kStepDirectory, kStepGroups, kStepGroup, kStepUser, kStepExec };

const char* StepName(int step) {
  switch (step) {
    case kStepSession: return "create a session";
    case kStepStreams: return "attach the standard streams";
    case kStepDirectory: return "change to the working directory";
    case kStepGroups: return "set the supplementary groups";
    case kStepGroup: return "set the group id";
    case kStepUser: return "set the user id";
    default: return "execute the program";
  }
}

// For example: "Could not change to the working directory for job x (/srv): No such file or
// directory". The parenthesised part appears only when detail is given.
HVError StepError(const JobSpec& job, std::string_view step, int code, std::string_view detail = {}) {
  const std::string subject = detail.empty() ? std::string() : Format(" (%@)", detail);
  return HVError::WithDescription(std::string(kHVPOSIXErrorDomain), code,
                                  Format("Could not %@ for job %@%@: %@", step, job.label, subject, std::strerror(code)));
}

// An owned descriptor, always above the standard streams so dup2 onto 0-2 never clobbers another.
class Descriptor {
 public:
  Descriptor() = default;
  // open can return 0 to 2 when those numbers are closed. Moving such a descriptor to 3 or above,
  // close-on-exec, keeps the child's dup2 calls from overwriting one stream with another.
  explicit Descriptor(int fd) : fd_(fd) {
    if (fd_ >= 0 && fd_ <= 2) {
      int moved = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
      ::close(fd_);
      fd_ = moved;
    }
  }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Assignment swaps, so the previously held descriptor is closed when the other object is
  // destroyed. Assigning a temporary empty Descriptor therefore closes the held one.
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// A missing path means /dev/null. Output files are opened append-only and created with mode 0644
// less the umask, so an existing log is added to rather than truncated. O_NOCTTY keeps a terminal
// from becoming the controlling one.
std::optional<Descriptor> OpenStream(const JobSpec& job, const std::optional<std::string>& path, bool output,
                                     HVError* error) {
  const std::string target = path.value_or("/dev/null");
  const int flags = output ? (O_WRONLY | O_APPEND | O_CREAT) : O_RDONLY;
  Descriptor fd(::open(target.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0644));
  if (fd.get() < 0) {
    HVSetError(error, StepError(job, "open a standard stream", errno, target));
    return std::nullopt;
  }
  return fd;
}

// Resolves the program in the parent using the job's own PATH, so the child only needs execve. A
// name containing '/' is used as given. The last PATH= entry wins, and an empty field means the
// current folder: "/bin::" tries /bin/x, ./x and ./x.
std::string FindInPath(const std::string& program, const std::vector<std::string>& environment) {
  if (program.find('/') != std::string::npos) return program;
  std::string searchPath = kDefaultPath;
  for (const std::string& entry : environment) {
    if (entry.rfind("PATH=", 0) == 0) searchPath = entry.substr(5);
  }
  size_t start = 0;
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    std::string folder = searchPath.substr(start, end - start);
    std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return program;  // exec reports ENOENT
}

// groups is the supplementary list the child passes to setgroups when changeGroup is set.
struct Credentials {
  bool changeUser = false;
  bool changeGroup = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

std::optional<Credentials> ResolveCredentials(const JobSpec& job, HVError* error) {
  Credentials credentials;
  // A user sets uid and gid from its passwd entry. A group name checked below then replaces only
  // the gid.
  if (job.userName) {
    std::optional<system::PasswdEntry> user = system::UserByName(*job.userName);
    if (!user) {
      HVSetError(error, StepError(job, "find the user", EINVAL, *job.userName));
      return std::nullopt;
    }
    credentials.changeUser = credentials.changeGroup = true;
    credentials.uid = user->uid;
    credentials.gid = user->gid;
  }
  if (job.groupName) {
    struct group entry {};
    struct group* found = nullptr;
    // The buffer is a fixed 16 KiB; a group entry needing more makes getgrnam_r fail, and it is
    // reported as group not found.
    std::vector<char> buffer(16384);
    if (getgrnam_r(job.groupName->c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
      HVSetError(error, StepError(job, "find the group", EINVAL, *job.groupName));
      return std::nullopt;
    }
    credentials.changeGroup = true;
    credentials.gid = found->gr_gid;
  }
  // With a user, the supplementary list comes from getgrouplist seeded with the final gid, so a
  // replacing group is included. With only a group, the list is that group alone.
  if (job.userName) {
    int count = 64;
    credentials.groups.resize(size_t(count));
    // getgrouplist returns -1 when the array is too small and sets count to the number needed. The
    // array then grows to that size plus 64 and the call is retried. On success count is the
    // number filled, and the vector is trimmed to it.
    while (getgrouplist(job.userName->c_str(), credentials.gid, credentials.groups.data(), &count) < 0) {
      credentials.groups.resize(size_t(count) + 64);
      count = int(credentials.groups.size());
    }
    credentials.groups.resize(size_t(count));
  } else if (credentials.changeGroup) {
    credentials.groups = {credentials.gid};
  }
  return credentials;
}

// The pointers go into texts and end with nullptr, as execve expects. texts must outlive the
// result and must not be resized while it is used.
std::vector<char*> CStrings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Runs only in the child. errno is captured before write can change it, and _exit skips the atexit
// handlers and stdio flushing of the copied process.
[[noreturn]] void FailChild(int statusFd, int step) {
  ChildFailure failure{step, errno};
  ssize_t ignored = ::write(statusFd, &failure, sizeof failure);
  (void)ignored;
  _exit(78);  // EX_CONFIG, launchd's status for a job that could not be started
}

}  // namespace

// Copies the daemon's own environment as name/value pairs. Entries without '=' and names with the
// reserved prefix below are skipped.
std::vector<std::pair<std::string, std::string>> InheritedEnvironment() {
  std::vector<std::pair<std::string, std::string>> variables;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    size_t equals = text.find('=');
    if (equals == std::string_view::npos || text.rfind("CORVANE_LAUNCHD_", 0) == 0) continue;
    variables.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return variables;
}

// Builds the environment in layers: the base environment, then HOME, USER, LOGNAME and SHELL from
// the user's passwd entry, then the job's variables. A later value replaces an earlier one of the
// same name in place, keeping the first order. PATH is added with kDefaultPath only if no layer
// set it.
std::vector<std::string> JobEnvironment(const JobSpec& job, const SpawnContext& context) {
  std::vector<std::pair<std::string, std::string>> variables = context.baseEnvironment;
  auto set = [&variables](const std::string& name, const std::string& value) {
    for (auto& entry : variables) {
      if (entry.first == name) {
        entry.second = value;
        return;
      }
    }
    variables.emplace_back(name, value);
  };
  if (job.userName) {
    // An unknown user is skipped here; within SpawnJob, ResolveCredentials has already refused
    // one.
    if (std::optional<system::PasswdEntry> user = system::UserByName(*job.userName)) {
      set("HOME", user->home);
      set("USER", user->name);
      set("LOGNAME", user->name);
      if (!user->shell.empty()) set("SHELL", user->shell);
    }
  }
  for (const auto& [name, value] : job.environment) set(name, value);
  bool hasPath = false;
  std::vector<std::string> environment;
  for (const auto& [name, value] : variables) {
    hasPath = hasPath || name == "PATH";
    environment.push_back(name + "=" + value);
  }
  if (!hasPath) environment.push_back(std::string("PATH=") + kDefaultPath);
  return environment;
}

std::optional<pid_t> SpawnJob(const JobSpec& job, const SpawnContext& context, HVError* error) {
  // Every failure before fork returns an error with no child created. The stream descriptors
  // opened here close when this function returns.
  std::optional<Credentials> credentials = ResolveCredentials(job, error);
  if (!credentials) return std::nullopt;
  std::optional<Descriptor> input = OpenStream(job, job.standardInPath, false, error);
  if (!input) return std::nullopt;
  std::optional<Descriptor> output = OpenStream(job, job.standardOutPath, true, error);
  if (!output) return std::nullopt;
  std::optional<Descriptor> errors = OpenStream(job, job.standardErrorPath, true, error);
  if (!errors) return std::nullopt;

  std::vector<std::string> environment = JobEnvironment(job, context);
  std::string program = FindInPath(job.program, environment);
  // A mutable copy is needed because CStrings takes non-const char pointers. argv points into it,
  // so it must live until execve.
  std::vector<std::string> arguments = job.arguments;
  std::vector<char*> argv = CStrings(arguments);
  std::vector<char*> envp = CStrings(environment);
  const std::string directory = job.workingDirectory.value_or(context.defaultWorkingDirectory);
  // Jobs without a umask get 022.
  const mode_t mask = job.umask.value_or(022);

  int statusPipe[2];
  // Both ends are close-on-exec, so a successful execve closes the child's write end and the
  // parent reads end of file.
  if (::pipe2(statusPipe, O_CLOEXEC) != 0) {
    HVSetError(error, StepError(job, "create the status pipe", errno));
    return std::nullopt;
  }
  Descriptor statusRead(statusPipe[0]);
  Descriptor statusWrite(statusPipe[1]);

  const pid_t pid = ::fork();
  if (pid < 0) {
    HVSetError(error, StepError(job, "fork", errno));
    return std::nullopt;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on; everything was prepared above.
    const int status = statusWrite.get();
    ::signal(SIGPIPE, SIG_DFL);
    // SIGPIPE goes back to its default and every signal is unblocked, because an ignored
    // disposition and the signal mask both survive execve.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // setsid puts the job in a session and process group of its own, detached from the daemon's.
    if (::setsid() < 0) FailChild(status, kStepSession);
    if (::dup2(input->get(), 0) < 0 || ::dup2(output->get(), 1) < 0 || ::dup2(errors->get(), 2) < 0) {
      FailChild(status, kStepStreams);
    }
    ::umask(mask);
    if (::chdir(directory.c_str()) != 0) FailChild(status, kStepDirectory);
    // Groups change before setuid, because once root is dropped the process can no longer call
    // setgroups or setgid.
    if (credentials->changeGroup) {
      if (::setgroups(credentials->groups.size(), credentials->groups.data()) != 0) FailChild(status, kStepGroups);
      if (::setgid(credentials->gid) != 0) FailChild(status, kStepGroup);
    }
    if (credentials->changeUser && ::setuid(credentials->uid) != 0) FailChild(status, kStepUser);
    // Descriptors the daemon opened without close-on-exec (none of ours) must not leak into jobs.
    ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails, so errno is the exec error; the parent names the program in
    // its message.
    FailChild(status, kStepExec);
  }

  // The parent must close its copy of the write end, or the read below would never see end of file
  // after a successful exec.
  statusWrite = Descriptor();
  ChildFailure failure{};
  ssize_t count;
  // Blocks until the child writes a ChildFailure or the pipe closes at exec, retrying only on
  // EINTR. Anything but a full record counts as success.
  do {
    count = ::read(statusRead.get(), &failure, sizeof failure);
  } while (count < 0 && errno == EINTR);
  if (count == ssize_t(sizeof failure)) {
    // The child exits right after reporting; reap it here so nobody mistakes it for a job exit.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // An exec failure names the program and a chdir failure names the folder; other steps add no
    // detail.
    std::string_view detail = failure.step == kStepExec ? std::string_view(program)
                              : failure.step == kStepDirectory ? std::string_view(directory)
                                                               : std::string_view();
    HVSetError(error, StepError(job, StepName(failure.step), failure.error, detail));
    return std::nullopt;
  }
  // The child is running the job's program, and reaping it is left to the caller.
  return pid;
}

}  // namespace cv::launchd
