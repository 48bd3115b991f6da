#include "platform/xpc/peer_identity.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/core/format.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5
#endif

namespace cv::xpc {

namespace {

constexpr uint32_t kUnsetAuditID = 4294967295u;

std::atomic<bool> gForceFallback{false};

std::optional<std::string> ReadProcFile(pid_t pid, const char* name) {
  std::ifstream file(Format("/proc/%d/%s", pid, name));
  if (!file) return std::nullopt;
  std::stringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

std::optional<uint64_t> ParseNumber(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  uint64_t number = 0;
  auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (status != std::errc() || end == text.data()) return std::nullopt;
  return number;
}

// Field 22 of /proc/<pid>/stat, counted after the command name (which may hold spaces and ')').
std::optional<uint64_t> StartTime(pid_t pid) {
  auto stat = ReadProcFile(pid, "stat");
  if (!stat) return std::nullopt;
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  // Fields after the name start at 3 (state); start time is field 22.
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
  }
  return ParseNumber(field);
}

uint64_t TicksSinceBoot() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  return static_cast<uint64_t>(now.tv_sec) * static_cast<uint64_t>(ticksPerSecond) +
         static_cast<uint64_t>(now.tv_nsec) / (1000000000ull / static_cast<uint64_t>(ticksPerSecond));
}

// The real id of a "Uid:" or "Gid:" line of /proc/<pid>/status.
std::optional<uint32_t> RealID(const std::string& status, std::string_view label) {
  size_t at = status.find(label);
  if (at == std::string::npos) return std::nullopt;
  auto number = ParseNumber(std::string_view(status).substr(at + label.size()));
  if (!number || *number > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*number);
}

uint32_t AuditID(pid_t pid, const char* name) {
  auto text = ReadProcFile(pid, name);
  auto number = text ? ParseNumber(*text) : std::nullopt;
  return number && *number <= UINT32_MAX ? static_cast<uint32_t>(*number) : kUnsetAuditID;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// pidfd_open() of the SO_PEERCRED pid: the process must have started before we looked (a process
// that took a recycled pid starts after the peer left) and keep its start time while pinned.
int PinByProcessID(pid_t pid, uint64_t lookedAt) {
  auto before = StartTime(pid);
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) return -1;
  auto after = StartTime(pid);
  if (!before || !after || *before != *after || *before > lookedAt) {
    ::close(pidfd);
    return -1;
  }
  return pidfd;
}

}  // namespace

PeerProcess::~PeerProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool PeerProcess::isAlive() const {
  // A pidfd polls readable once its process has exited.
  pollfd entry{pidfd_, POLLIN, 0};
  return pidfd_ >= 0 && ::poll(&entry, 1, 0) == 0;
}

namespace detail {

void ForcePidfdOpenFallbackForTesting(bool force) { gForceFallback.store(force); }

std::optional<PeerIdentity> ReadPeerIdentity(int socketFd, HVError* error) {
  const uint64_t lookedAt = TicksSinceBoot();
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    HVSetError(error, HVError::Posix(errno));
    return std::nullopt;
  }
  PeerIdentity peer;
  peer.pid = credentials.pid;
  peer.uid = credentials.uid;
  peer.gid = credentials.gid;

  int pidfd = -1;
  if (!gForceFallback.load()) {
    length = sizeof pidfd;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) != 0) pidfd = -1;
  }
  if (pidfd < 0 && (gForceFallback.load() || errno == ENOPROTOOPT || errno == EINVAL)) {
    pidfd = PinByProcessID(peer.pid, lookedAt);
  }
  if (pidfd >= 0) peer.process = std::make_shared<PeerProcess>(peer.pid, pidfd);

  AuditToken& token = peer.auditToken;
  token.val = {kUnsetAuditID, peer.uid, peer.gid, peer.uid, peer.gid, static_cast<uint32_t>(peer.pid),
               kUnsetAuditID, 0};
  if (peer.process) {
    // /proc/<pid> is read only while the pinned process lives, so it describes the peer.
    auto status = ReadProcFile(peer.pid, "status");
    uint32_t auditUser = AuditID(peer.pid, "loginuid");
    uint32_t session = AuditID(peer.pid, "sessionid");
    auto started = StartTime(peer.pid);
    if (status && peer.process->isAlive()) {
      token.val[0] = auditUser;
      token.val[3] = RealID(*status, "Uid:").value_or(peer.uid);
      token.val[4] = RealID(*status, "Gid:").value_or(peer.gid);
      token.val[6] = session;
      token.val[7] = static_cast<uint32_t>(started.value_or(0));
    }
  }
  return peer;
}

}  // namespace detail

}  // namespace cv::xpc
