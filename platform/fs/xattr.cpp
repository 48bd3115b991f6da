/*
 * Maps the platform's attribute names onto the Linux "user." namespace and wraps the get, set,
 * remove and list calls, using the l-prefixed variants when links are not to be followed. Reads go
 * through ReadSized, which asks for the size, allocates, then fetches, starting over when the
 * value changed in between. Failures become POSIX-domain errors that carry the path.
 */
#include "platform/fs/xattr.h"

#include <sys/xattr.h>

namespace cv::fs::xattr {

namespace {

constexpr std::string_view kNamespace = "user.";
// A size above 64 MiB from the size query is refused with EFBIG before any buffer is allocated.
constexpr size_t kValueLimit = 64u << 20;

bool Fail(HVError* error, int code, const std::string& path) {
  HVSetError(error, HVError::Posix(code, path));
  return false;
}

// Empty names and names with NUL cannot be stored; the kernel checks the length.
std::optional<std::string> StoredName(std::string_view name) {
  // A NUL would cut the name short where it is passed as a C string, so such names are refused
  // with EINVAL rather than stored under a shorter name.
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  // "com.corvane.state" is stored as "user.com.corvane.state".
  return std::string(kNamespace) + std::string(name);
}

// getxattr/listxattr with a size query first; the item may change between the two calls, so a
// too-small buffer (ERANGE) starts over.
template <class Call>
std::optional<std::vector<char>> ReadSized(Call call, int& code) {
  // Eight rounds bound the retries while the value keeps growing between the size query and the
  // fetch; after the last one the error is ERANGE.
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t size = call(nullptr, 0);
    if (size < 0) {
      code = errno;
      return std::nullopt;
    }
    if (static_cast<size_t>(size) > kValueLimit) {
      code = EFBIG;
      return std::nullopt;
    }
    std::vector<char> buffer(static_cast<size_t>(size));
    ssize_t got = call(buffer.data(), buffer.size());
    if (got >= 0) {
      // The fetch may return fewer bytes than the query reported, so the buffer is trimmed to what
      // was read.
      buffer.resize(static_cast<size_t>(got));
      return buffer;
    }
    if (errno != ERANGE) {
      code = errno;
      return std::nullopt;
    }
  }
  code = ERANGE;
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<uint8_t>> Get(const std::string& path, std::string_view name, HVError* error,
                                        FollowLinks follow) {
  auto stored = StoredName(name);
  if (!stored) {
    Fail(error, EINVAL, path);
    return std::nullopt;
  }
  int code = 0;
  auto bytes = ReadSized(
      [&](char* buffer, size_t size) {
        return follow == FollowLinks::Yes ? ::getxattr(path.c_str(), stored->c_str(), buffer, size)
                                          : ::lgetxattr(path.c_str(), stored->c_str(), buffer, size);
      },
      code);
  if (!bytes) {
    Fail(error, code, path);
    return std::nullopt;
  }
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

bool Set(const std::string& path, std::string_view name, std::span<const uint8_t> value, HVError* error,
         FollowLinks follow) {
  auto stored = StoredName(name);
  if (!stored) return Fail(error, EINVAL, path);
  // Flags 0 create the attribute or replace an existing one, so setting it twice keeps a single
  // value.
  int status = follow == FollowLinks::Yes
                   ? ::setxattr(path.c_str(), stored->c_str(), value.data(), value.size(), 0)
                   : ::lsetxattr(path.c_str(), stored->c_str(), value.data(), value.size(), 0);
  if (status != 0) return Fail(error, errno, path);
  return true;
}

bool Set(const std::string& path, std::string_view name, std::string_view value, HVError* error,
         FollowLinks follow) {
  return Set(path, name, std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()), error, follow);
}

bool Remove(const std::string& path, std::string_view name, HVError* error, FollowLinks follow) {
  auto stored = StoredName(name);
  if (!stored) return Fail(error, EINVAL, path);
  int status = follow == FollowLinks::Yes ? ::removexattr(path.c_str(), stored->c_str())
                                          : ::lremovexattr(path.c_str(), stored->c_str());
  if (status != 0) return Fail(error, errno, path);
  return true;
}

std::optional<std::vector<std::string>> List(const std::string& path, HVError* error, FollowLinks follow) {
  int code = 0;
  auto names = ReadSized(
      [&](char* buffer, size_t size) {
        return follow == FollowLinks::Yes ? ::listxattr(path.c_str(), buffer, size)
                                          : ::llistxattr(path.c_str(), buffer, size);
      },
      code);
  if (!names) {
    Fail(error, code, path);
    return std::nullopt;
  }
  std::vector<std::string> result;
  // listxattr returns NUL-terminated names back to back, such as "user.a\0security.b\0". Only
  // names that start with "user." and have something after it are kept, with the prefix removed.
  std::string_view all(names->data(), names->size());
  while (!all.empty()) {
    size_t end = all.find('\0');
    std::string_view name = all.substr(0, end);
    if (name.size() > kNamespace.size() && name.starts_with(kNamespace)) {
      result.emplace_back(name.substr(kNamespace.size()));
    }
    // Stops on a final name without a terminating NUL; otherwise npos + 1 wraps to 0,
    // remove_prefix removes nothing, and the loop never ends.
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
  }
  return result;
}

}  // namespace cv::fs::xattr
