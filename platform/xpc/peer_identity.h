// Who is at the other end of a connection: process, user and group ids from SO_PEERCRED, and the
// process itself pinned with a pidfd so that a recycled process id never passes for the peer.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/core/error.h"

namespace cv::xpc {

// The platform's audit token: eight 32-bit words in the platform's layout.
//   [0] audit user id (login uid; 4294967295 when unset)   [1] effective uid   [2] effective gid
//   [3] real uid   [4] real gid   [5] pid   [6] audit session id (4294967295 when unset)
//   [7] pid version (the low 32 bits of the process start time in clock ticks since boot)
struct AuditToken {
  std::array<uint32_t, 8> val{};

  uint32_t auditUserID() const { return val[0]; }
  uid_t euid() const { return val[1]; }
  gid_t egid() const { return val[2]; }
  uid_t ruid() const { return val[3]; }
  gid_t rgid() const { return val[4]; }
  pid_t pid() const { return static_cast<pid_t>(val[5]); }
  uint32_t auditSessionID() const { return val[6]; }
  uint32_t pidVersion() const { return val[7]; }
  bool operator==(const AuditToken&) const = default;
};

// A process held by a pidfd: while this object lives its process id cannot name another process.
class PeerProcess {
 public:
  // Takes ownership of `pidfd`.
  PeerProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Valid as long as this object; duplicate it to keep it longer.
  int pidfd() const { return pidfd_; }
  // The pinned process has not exited (a zombie has).
  bool isAlive() const;

 private:
  pid_t pid_;
  int pidfd_;
};

struct PeerIdentity {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  AuditToken auditToken;
  // Null when the process could not be pinned (it had already gone).
  std::shared_ptr<const PeerProcess> process;
};

namespace detail {

// Reads the identity of the process at the other end of a connected Unix stream socket, right after
// accept() or connect(). The pidfd comes from SO_PEERPIDFD; on kernels without it, from
// pidfd_open() of the SO_PEERCRED pid, kept only when that process started before this call and its
// start time did not change while it was pinned.
std::optional<PeerIdentity> ReadPeerIdentity(int socketFd, HVError* error = nullptr);

// Tests: take the pidfd_open() path even where SO_PEERPIDFD works.
void ForcePidfdOpenFallbackForTesting(bool force);

}  // namespace detail

}  // namespace cv::xpc
