#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>

#include "platform/fs/files.h"
#include "platform/security/code_state.h"
#include "platform/security/signature_storage.h"
#include "platform/security/static_code.h"

namespace cv::security {

namespace {

OSStatus Report(HVError* error, OSStatus status) {
  HVSetError(error, OSStatusError(status));
  return status;
}

std::optional<std::string> ReadExecutableLink(const std::string& link) {
  char buffer[PATH_MAX];
  ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return std::nullopt;
  std::string path(buffer, static_cast<size_t>(length));
  // The kernel marks an executable that was deleted or replaced after exec.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

// The process id a pidfd refers to, from its fdinfo; nullopt once the process has exited.
std::optional<pid_t> PIDOfPidFD(int pidfd) {
  auto info = fs::ReadTextFile("/proc/self/fdinfo/" + std::to_string(pidfd), nullptr, 64 * 1024);
  if (!info) return std::nullopt;
  auto at = info->find("\nPid:\t");
  if (at == std::string::npos) return std::nullopt;
  const char* start = info->data() + at + 6;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(start, info->data() + info->size(), pid);
  if (ec != std::errc() || end == start || pid <= 0) return std::nullopt;
  return pid;
}

// Opens the executable of `pid` ("self" for the program itself) and works out whether it is a
// bundle's main executable. For another process `pidfd` pins it: the executable is accepted only
// if that process is still alive after it was opened, so the descriptor cannot belong to a
// process that reused the id.
std::shared_ptr<StaticCode::State> Lookup(const std::string& procEntry, pid_t pid, int pidfd, HVError* error) {
  auto state = std::make_shared<StaticCode::State>();
  state->running = true;
  state->pid = pid;
  state->pidfd = pidfd;  // owned from here on
  std::string link = "/proc/" + procEntry + "/exe";
  state->executableFd = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
  if (state->executableFd < 0) {
    Report(error, errno == EACCES || errno == EPERM ? errSecCSSignatureNotVerifiable : errSecCSNoSuchCode);
    return nullptr;
  }
  auto path = ReadExecutableLink(link);
  struct stat info {};
  if (!path || ::fstat(state->executableFd, &info) != 0 || !S_ISREG(info.st_mode)) {
    Report(error, errSecCSNoSuchCode);
    return nullptr;
  }
  if (pidfd >= 0 && !PidFDProcessIsAlive(pidfd)) {
    Report(error, errSecCSNoSuchCode);
    return nullptr;
  }
  state->device = info.st_dev;
  state->inode = info.st_ino;
  state->path = *path;
  state->mainExecutablePath = *path;
  if (auto bundle = BundleForMainExecutable(*path)) {
    auto layout = ReadBundleLayout(*bundle, error);
    if (!layout) return nullptr;
    state->path = *bundle;
    state->bundle = std::move(layout);
  }
  state->loadSignature();
  return state;
}

}  // namespace

std::optional<Code> Code::CopySelf(HVError* error) {
  auto state = Lookup("self", ::getpid(), -1, error);
  if (!state) return std::nullopt;
  return Code(std::move(state));
}

std::optional<Code> Code::CopyGuestWithPID(pid_t pid, HVError* error) {
  if (pid <= 0) {
    Report(error, errSecCSNoSuchCode);
    return std::nullopt;
  }
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    Report(error, errno == ESRCH || errno == EINVAL ? errSecCSNoSuchCode : errSecCSUnimplemented);
    return std::nullopt;
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  auto state = Lookup(std::to_string(pid), pid, pidfd, error);
  if (!state) return std::nullopt;
  return Code(std::move(state));
}

std::optional<Code> Code::CopyGuestWithPidFD(int pidfd, HVError* error) {
  auto pid = pidfd >= 0 ? PIDOfPidFD(pidfd) : std::nullopt;
  if (!pid) {
    Report(error, errSecCSNoSuchCode);
    return std::nullopt;
  }
  int duplicate = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) {
    Report(error, errSecCSNoSuchCode);
    return std::nullopt;
  }
  auto state = Lookup(std::to_string(*pid), *pid, duplicate, error);
  if (!state) return std::nullopt;
  return Code(std::move(state));
}

std::optional<Code> Code::CopyGuestWithAttributes(const cv::Dictionary& attributes, HVError* error) {
  auto entry = attributes.find(kSecGuestAttributePid);
  if (entry == attributes.end() || attributes.size() != 1) {
    Report(error, errSecCSUnsupportedGuestAttributes);
    return std::nullopt;
  }
  auto pid = entry->second.isInteger() ? entry->second.integer() : std::nullopt;
  if (!pid || *pid > INT32_MAX || *pid < INT32_MIN) {
    Report(error, errSecCSInvalidAttributeValues);
    return std::nullopt;
  }
  return CopyGuestWithPID(static_cast<pid_t>(*pid), error);
}

pid_t Code::pid() const { return state_->pid; }

std::optional<SigningInformation> CopySelfSigningInformation(HVError* error) {
  auto self = Code::CopySelf(error);
  if (!self) return std::nullopt;
  return self->copySigningInformation(error);
}

std::optional<Certificate> CopySelfSigningCertificate(HVError* error) {
  auto information = CopySelfSigningInformation(error);
  if (!information || information->certificates.empty()) return std::nullopt;
  return information->certificates.front();
}

}  // namespace cv::security
