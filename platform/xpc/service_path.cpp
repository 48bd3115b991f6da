/*
 * Validates service names and turns a service into socket paths: a listener gets one path, and a
 * client gets an ordered list to try. Root's euid of 0 or the Privileged option selects the system
 * domain.
 */
#include "platform/xpc/service_path.h"

#include "platform/core/format.h"
#include "platform/core/root_path.h"

namespace cv::xpc {

bool IsValidServiceName(std::string_view name) {
  // The size check counts bytes: a 64-character name passes and a 65-character one fails; dots are
  // allowed anywhere except first.
  if (name.empty() || name.size() > kMaxServiceNameLength || name.front() == '.') return false;
  for (char c : name) {
    bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::string SystemDomainFolder() { return RootPath("/var/run/xpc"); }

std::string UserDomainFolder(uid_t uid) { return RootPath(Format("/var/run/xpc/user/%u", uid)); }

std::string ListenerSocketPath(std::string_view serviceName, Options options, uid_t euid) {
  const bool system = euid == 0 || HasOption(options, Options::Privileged);
  return (system ? SystemDomainFolder() : UserDomainFolder(euid)) + "/" + std::string(serviceName);
}

std::vector<std::string> ClientSocketPaths(std::string_view serviceName, Options options, uid_t euid) {
  std::vector<std::string> paths;
  // Only a non-root, non-privileged caller gets its user domain, and it comes first; the system
  // path is always last.
  if (euid != 0 && !HasOption(options, Options::Privileged)) {
    paths.push_back(UserDomainFolder(euid) + "/" + std::string(serviceName));
  }
  paths.push_back(SystemDomainFolder() + "/" + std::string(serviceName));
  return paths;
}

}  // namespace cv::xpc
