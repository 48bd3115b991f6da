// Where named services live: one listening Unix socket per service, in the folder of its domain.
//
//   system domain   RootPath("/var/run/xpc/<service>")             folder 0755 root, socket 0666
//   user domain     RootPath("/var/run/xpc/user/<uid>/<service>")  folder 0700 the user, socket 0600
//
// Root's own domain is the system domain.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace cv::xpc {

// NSXPCConnectionPrivileged: the service lives in the system (privileged) domain.
enum class Options : uint64_t {
  None = 0,
  Privileged = 1u << 12,
};
constexpr bool HasOption(Options options, Options option) {
  return (static_cast<uint64_t>(options) & static_cast<uint64_t>(option)) != 0;
}

// Longest service name accepted; names are reverse-DNS identifiers.
inline constexpr size_t kMaxServiceNameLength = 64;

// A service name is 1..64 characters of [A-Za-z0-9._-], not starting with '.'.
bool IsValidServiceName(std::string_view name);

std::string SystemDomainFolder();
std::string UserDomainFolder(uid_t uid);

// The socket a listener checks in at: the system domain when privileged or run by root, else the
// user's own domain.
std::string ListenerSocketPath(std::string_view serviceName, Options options, uid_t euid);

// The sockets a client tries, in order: privileged looks in the system domain only; otherwise the
// caller's own domain comes first and the system domain after it, as lookups in a user's namespace
// fall through to the system's.
std::vector<std::string> ClientSocketPaths(std::string_view serviceName, Options options, uid_t euid);

}  // namespace cv::xpc
