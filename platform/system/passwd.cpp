/*
 * Looks up password-database entries by name or uid through the reentrant getpw*_r calls. Each
 * result's fields are copied into a PasswdEntry before the shared buffer is freed. Both lookups go
 * through Find, which sizes and retries that buffer.
 */
#include "platform/system/passwd.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace cv::system {

namespace {

template <class Lookup>
std::optional<PasswdEntry> Find(Lookup lookup) {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, hence the 4096 fallback.
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 4096);
  for (;;) {
    passwd entry {};
    passwd* found = nullptr;
    int status = lookup(&entry, buffer.data(), buffer.size(), &found);
    // The buffer grows 4096, 16384, 65536, 262144, then 1048576 bytes. An ERANGE at 1 MiB falls
    // through and returns nullopt.
    if (status == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (status == EINTR) continue;
    // A status of 0 with found left null means no such user.
    if (status != 0 || !found) return std::nullopt;
    PasswdEntry result;
    result.name = found->pw_name ? found->pw_name : "";
    result.uid = found->pw_uid;
    result.gid = found->pw_gid;
    result.home = found->pw_dir ? found->pw_dir : "";
    result.shell = found->pw_shell ? found->pw_shell : "";
    std::string gecos = found->pw_gecos ? found->pw_gecos : "";
    // Only the GECOS text before the first comma is kept, so "Full Name,Room,Phone" gives "Full
    // Name".
    result.realName = gecos.substr(0, gecos.find(','));
    return result;
  }
}

}  // namespace

std::optional<PasswdEntry> UserByName(const std::string& name) {
  // An empty name returns nullopt without querying the database.
  if (name.empty()) return std::nullopt;
  return Find([&name](passwd* entry, char* buffer, size_t size, passwd** found) {
    return ::getpwnam_r(name.c_str(), entry, buffer, size, found);
  });
}

std::optional<PasswdEntry> UserByID(uid_t uid) {
  return Find([uid](passwd* entry, char* buffer, size_t size, passwd** found) {
    return ::getpwuid_r(uid, entry, buffer, size, found);
  });
}

}  // namespace cv::system
