#include "platform/keychain/system_key.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/core/root_path.h"
#include "platform/fs/files.h"
#include "platform/security/os_status.h"

namespace cv::security {

namespace {

using Key = std::array<uint8_t, kSystemKeyLength>;

std::optional<Key> Unavailable(HVError* error) {
  HVSetError(error, OSStatusError(errSecNotAvailable));
  return std::nullopt;
}

// Writes a new key next to the path and links it into place, so two first users cannot each
// create a key and leave one of them with a keychain nobody can open: the link of the second
// fails with EEXIST and it reads the first one's key.
bool CreateKeyFile(const std::string& path) {
  const std::string folder = path.substr(0, path.find_last_of('/'));
  if (!fs::CreateDirectories(folder, 0755)) return false;
  std::string temp = path + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());  // 0600
  if (fd < 0) return false;
  Key key{};
  bool ok = RAND_bytes(key.data(), int(key.size())) == 1 && ::write(fd, key.data(), key.size()) == ssize_t(key.size()) &&
            ::fsync(fd) == 0;
  OPENSSL_cleanse(key.data(), key.size());
  ::close(fd);
  if (ok && ::link(name.data(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(name.data());
  return ok;
}

}  // namespace

std::string SystemKeyPath() { return RootPath("/var/db/SystemKey"); }

std::optional<Key> CopySystemKey(HVError* error) {
  const std::string path = SystemKeyPath();
  if (!fs::Exists(path) && !CreateKeyFile(path)) return Unavailable(error);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Unavailable(error);
  struct stat info {};
  Key key{};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == ssize_t(key.size()) &&
            (info.st_uid == 0 || info.st_uid == ::geteuid()) && (info.st_mode & 077) == 0 &&
            ::read(fd, key.data(), key.size()) == ssize_t(key.size());
  ::close(fd);
  if (!ok) {
    OPENSSL_cleanse(key.data(), key.size());
    return Unavailable(error);
  }
  return key;
}

}  // namespace cv::security
