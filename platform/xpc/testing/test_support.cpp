/*
 * Test fixtures for XPC across processes. ScratchRoot points an environment variable at a fresh
 * temporary folder for its lifetime, then restores the old value and removes the tree.
 * HelperProcess forks the helper program, optionally as another user, with a pipe to its stdin and
 * one from its stdout. Callers read lines with readLine and end the helper with finish(), which
 * closes its input and waits, or with kill(). The destructor kills a helper that is still running.
 */
#include "platform/xpc/testing/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/fs/files.h"

namespace cv::xpc::testing {

ScratchRoot::ScratchRoot() {
  char pattern[] = "/tmp/xpcXXXXXX";
  const char* made = ::mkdtemp(pattern);
  // mkdtemp makes the folder 0700; the chmod below opens it to 0755 so helpers run as another user
  // can reach folders made inside it.
  path_ = made ? made : "";
  ::chmod(path_.c_str(), 0755);
  if (const char* root = ::getenv("CORVANE_ROOT")) previous_ = root;
  ::setenv("CORVANE_ROOT", path_.c_str(), 1);
}

// Restores the previous value, or removes the variable when there was none, before deleting the
// tree.
ScratchRoot::~ScratchRoot() {
  if (previous_) {
    ::setenv("CORVANE_ROOT", previous_->c_str(), 1);
  } else {
    ::unsetenv("CORVANE_ROOT");
  }
  if (!path_.empty()) fs::RemoveTree(path_);
}

std::string HelperPath() { return CORVANE_XPC_TEST_HELPER; }

std::optional<HelperProcess> HelperProcess::Start(const std::vector<std::string>& arguments,
                                                  std::optional<Credentials> as) {
  int input[2];
  int output[2];
  // O_CLOEXEC keeps all four ends out of the exec'd helper; dup2 does not copy the flag, so the
  // stdin and stdout copies survive exec.
  if (::pipe2(input, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    return std::nullopt;
  }
  std::string program = HelperPath();
  std::vector<char*> argv;
  argv.push_back(program.data());
  // execv needs mutable char*, so the arguments are copied and pointed into; program and copies
  // outlive the fork in both processes.
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(output[1], STDOUT_FILENO);
    if (as) {
      // Groups are dropped and the gid set before the uid, because after setuid to a non-root user
      // the process can no longer change them; 126 tells a failed switch from a failed exec (127).
      if (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0) ::_exit(126);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(input[0]);
  ::close(output[1]);
  // The child's ends are closed first in every case, so a fork failure only has the parent's ends
  // left to close.
  if (pid < 0) {
    ::close(input[1]);
    ::close(output[0]);
    return std::nullopt;
  }
  return HelperProcess(pid, input[1], output[0]);
}

// The moved-from object is left with -1 in each field, so its destructor neither kills nor closes
// anything.
HelperProcess::HelperProcess(HelperProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      buffered_(std::move(other.buffered_)) {}

HelperProcess::~HelperProcess() {
  if (pid_ > 0) kill();
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
}

// Returns the next line without its newline and keeps any later bytes for the next call; gives
// nullopt once kWaitSeconds pass or the helper closes its output.
std::optional<std::string> HelperProcess::readLine() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kWaitSeconds);
  for (;;) {
    size_t newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || output_ < 0) return std::nullopt;
    pollfd entry{output_, POLLIN, 0};
    // A timeout or interrupted poll loops back, where the deadline check ends the wait.
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    ssize_t count = ::read(output_, chunk, sizeof chunk);
    if (count <= 0) return std::nullopt;
    buffered_.append(chunk, static_cast<size_t>(count));
  }
}

int HelperProcess::reap() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // Either the exit code, or 128 plus the signal number: a SIGKILLed helper reports 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Closes the helper's input so it sees end of input, then waits at most kWaitSeconds; returns -1
// when already reaped.
int HelperProcess::finish() {
  if (input_ >= 0) {
    ::close(input_);
    input_ = -1;
  }
  if (pid_ <= 0) return -1;
  // A helper that does not end in time is killed, and reported as killed.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // A pidfd polls readable once the process exits, so this waits for exit without reaping; reap()
  // then collects the status either way.
  if (pidfd >= 0) {
    pollfd entry{pidfd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(kWaitSeconds * 1000));
    ::close(pidfd);
    if (ready <= 0) ::kill(pid_, SIGKILL);
  }
  return reap();
}

void HelperProcess::kill() {
  // Also reaps, so pid_ becomes -1 and a later finish() or destructor does nothing further.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap();
}

}  // namespace cv::xpc::testing
