#include "platform/system/task.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace cv::system {

namespace {

// Closes on every path out of RunProcess.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Descriptor read;
  Descriptor write;
};

bool OpenPipe(Pipe& pipe) {
  int fds[2];
  // Close-on-exec: a program started concurrently by another thread must not inherit our ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  // Only our end is non-blocking; the child keeps ordinary blocking writes.
  ::fcntl(pipe.read.get(), F_SETFL, ::fcntl(pipe.read.get(), F_GETFL) | O_NONBLOCK);
  return true;
}

// Reads what is available now. Returns false at end of file or on a read error.
bool ReadAvailable(int fd, std::string& sink, bool untilEmpty) {
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      sink.append(buffer, static_cast<size_t>(got));
      if (!untilEmpty) return true;
      continue;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

int OpenProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

bool Reap(pid_t pid, int& status) {
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return true;
    if (errno != EINTR) return false;
  }
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

}  // namespace

std::optional<TaskResult> RunProcess(const TaskRequest& request, HVError* error) {
  auto fail = [&](int code) -> std::optional<TaskResult> {
    HVSetError(error, HVError::Posix(code, request.launchPath));
    return std::nullopt;
  };
  if (request.launchPath.empty() || request.launchPath.front() != '/') return fail(EINVAL);

  Pipe out, err;
  if (request.captureStandardOutput && !OpenPipe(out)) return fail(errno);
  if (request.captureStandardError && !OpenPipe(err)) return fail(errno);

  SpawnSetup setup;
  if (out.write.valid()) ::posix_spawn_file_actions_adddup2(setup.actions(), out.write.get(), STDOUT_FILENO);
  if (err.write.valid()) ::posix_spawn_file_actions_adddup2(setup.actions(), err.write.get(), STDERR_FILENO);
  // Nothing the parent holds (sockets, lock files, other pipes) leaks into the child.
  ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);

  // A daemon may block or ignore signals (SIGPIPE, SIGCHLD); its children start with defaults.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(setup.attributes(), &none);
  ::posix_spawnattr_setsigdefault(setup.attributes(), &all);
  ::posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(request.arguments.size() + 2);
  argv.push_back(const_cast<char*>(request.launchPath.c_str()));
  for (const auto& argument : request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int spawnError = ::posix_spawn(&pid, request.launchPath.c_str(), setup.actions(), setup.attributes(),
                                 argv.data(), environ);
  // The child holds its own copies of the write ends; ours must go so that EOF can arrive.
  out.write.reset();
  err.write.reset();
  if (spawnError != 0) return fail(spawnError);

  TaskResult result;
  Descriptor processFD(OpenProcessDescriptor(pid));
  bool exited = false;
  int status = 0;

  while (out.read.valid() || err.read.valid()) {
    pollfd fds[3];
    nfds_t count = 0;
    int outIndex = -1, errIndex = -1, processIndex = -1;
    if (out.read.valid()) fds[outIndex = static_cast<int>(count++)] = {out.read.get(), POLLIN, 0};
    if (err.read.valid()) fds[errIndex = static_cast<int>(count++)] = {err.read.get(), POLLIN, 0};
    if (processFD.valid()) fds[processIndex = static_cast<int>(count++)] = {processFD.get(), POLLIN, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (outIndex >= 0 && fds[outIndex].revents != 0 &&
        !ReadAvailable(out.read.get(), result.standardOutput, false)) {
      out.read.reset();
    }
    if (errIndex >= 0 && fds[errIndex].revents != 0 &&
        !ReadAvailable(err.read.get(), result.standardError, false)) {
      err.read.reset();
    }
    if (processIndex >= 0 && fds[processIndex].revents != 0) {
      // The child is gone: everything it wrote is already in the pipes. Take that and stop, even if
      // a grandchild still holds a write end.
      if (!Reap(pid, status)) return fail(errno);
      exited = true;
      if (out.read.valid()) ReadAvailable(out.read.get(), result.standardOutput, true);
      if (err.read.valid()) ReadAvailable(err.read.get(), result.standardError, true);
      break;
    }
  }
  // Closing our ends first means a child we stopped reading gets EPIPE instead of blocking forever.
  out.read.reset();
  err.read.reset();
  if (!exited && !Reap(pid, status)) return fail(errno);

  if (WIFSIGNALED(status)) {
    result.terminationSignal = WTERMSIG(status);
  } else if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace cv::system
