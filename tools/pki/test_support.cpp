/*
 * Test fixtures: ScratchRoot makes a temporary folder, points CORVANE_ROOT at it and installs the
 * shared anchor, restoring both at destruction. ChildProcess spawns a program reading a pipe whose
 * write end it keeps; stop closes that end and reaps the child, kill sends SIGKILL first.
 */
#include "tools/pki/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs/files.h"
#include "platform/serialization/property_list.h"

extern char** environ;

namespace cv::pki {

ScratchRoot::ScratchRoot(KeyType keyType) : pki_(TestPKI::Shared(keyType)) {
  char pattern[] = "/tmp/corvane-security-XXXXXX";
  // mkdtemp fills in the X's in place, so pattern then holds the created path.
  if (!::mkdtemp(pattern)) std::abort();
  path_ = pattern;
  // The old value is saved before overwriting so the destructor can restore it, or unset the
  // variable if there was none.
  if (const char* previous = std::getenv("CORVANE_ROOT")) previousRoot_ = previous;
  ::setenv("CORVANE_ROOT", path_.c_str(), 1);
  if (!pki_.installPlatformAnchors(path_)) std::abort();
}

ScratchRoot::~ScratchRoot() {
  if (previousRoot_) {
    ::setenv("CORVANE_ROOT", previousRoot_->c_str(), 1);
  } else {
    ::unsetenv("CORVANE_ROOT");
  }
  fs::RemoveTree(path_);
}

std::optional<ChildProcess> ChildProcess::Start(const std::string& path, const std::vector<std::string>& arguments) {
  int pipeEnds[2];
  // O_CLOEXEC keeps both ends out of the child; dup2 onto standard input gives a descriptor
  // without that flag.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], STDIN_FILENO);
  // storage owns argv[0] and the arguments so the char pointers stay valid through posix_spawn.
  std::vector<std::string> storage{path};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[0]);
  if (spawned != 0) {
    ::close(pipeEnds[1]);
    return std::nullopt;
  }
  return ChildProcess(pid, pipeEnds[1]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), input_(other.input_) {
  other.pid_ = -1;
  other.input_ = -1;
}

ChildProcess::~ChildProcess() { kill(); }

int ChildProcess::stop() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
  if (pid_ <= 0) return -1;
  int status = 0;
  // Retries after interrupts; on any other waitpid error status stays 0 and 0 is returned.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A child ended by signal 9 reports 137.
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

void ChildProcess::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  stop();
}

bool CopyFile(const std::string& from, const std::string& to) {
  // Reads at most 1 GiB; the copy is always written 0755.
  auto bytes = fs::ReadFile(from, nullptr, 1u << 30);
  return bytes && fs::WriteFileAtomically(to, *bytes, 0755);
}

std::optional<std::string> MakeBundle(const std::string& folder, const std::string& name,
                                      const std::string& executableSource, const std::string& identifier) {
  std::string bundle = folder + "/" + name + ".app";
  cv::Value info = cv::Value::Dict({{"CFBundleExecutable", name},
                                    {"CFBundleIdentifier", identifier},
                                    {"CFBundleShortVersionString", "1.0"}});
  if (!fs::CreateDirectories(bundle + "/Contents/MacOS") || !fs::CreateDirectories(bundle + "/Contents/Resources") ||
      !plist::WriteFile(bundle + "/Contents/Info.plist", info) ||
      !CopyFile(executableSource, bundle + "/Contents/MacOS/" + name) ||
      !fs::WriteFileAtomically(bundle + "/Contents/Resources/strings.txt", std::string_view("hello\n"))) {
    return std::nullopt;
  }
  return bundle;
}

}  // namespace cv::pki
