/*
 * Wraps POSIX file calls for whole-file reads, two write styles, and folder creation and removal.
 * Each call reports failure by returning false or nullopt and, when given an HVError, fills it
 * with the errno and the path. ReadFile refuses folders, FIFOs and sockets, then reads 64 KiB
 * chunks up to a byte limit. WriteFileAtomically renames a hidden temporary over the target.
 * CreateFileWithPermissions followed by WriteFileInPlace instead fixes the mode on a fresh empty
 * file before filling it. Both write paths go through WriteAll.
 */
#include "platform/fs/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace cv::fs {

namespace {

// Returns false so callers can end with `return Fail(...)`; the caller's error pointer, possibly
// null, is passed on to HVSetError.
bool Fail(HVError* error, int code, const std::string& path) {
  HVSetError(error, HVError::Posix(code, path));
  return false;
}

// Works on the text alone: "/a/b/c" gives "/a/b", "/c" gives "/", and "c" gives ".".
std::string ParentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
  // A short write advances the span by the count written; EINTR retries the same bytes; any other
  // failure returns false with errno left for the caller.
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<size_t>(written));
  }
  return true;
}

std::optional<std::vector<uint8_t>> ReadFile(const std::string& path, HVError* error, size_t limit) {
  // O_NONBLOCK: opening a FIFO planted where a file was expected must not hang the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    Fail(error, errno, path);
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // errno is saved before close, which could overwrite it.
    int code = errno;
    ::close(fd);
    Fail(error, code, path);
    return std::nullopt;
  }
  if (S_ISDIR(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) {
    ::close(fd);
    Fail(error, S_ISDIR(info.st_mode) ? EISDIR : EINVAL, path);
    return std::nullopt;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::vector<uint8_t> bytes;
  // The reservation is capped at the limit. procfs files report st_size 0, so nothing is reserved
  // and the loop just reads until read returns 0.
  if (info.st_size > 0) bytes.reserve(std::min<size_t>(static_cast<size_t>(info.st_size), limit));
  uint8_t buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      Fail(error, code, path);
      return std::nullopt;
    }
    if (got == 0) break;
    // Checked before appending: a 70000-byte file with limit 69999 fails on its second chunk
    // (65536 + 4464 > 69999), while limit 0 still accepts an empty file.
    if (bytes.size() + static_cast<size_t>(got) > limit) {
      ::close(fd);
      Fail(error, EFBIG, path);
      return std::nullopt;
    }
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  ::close(fd);
  return bytes;
}

std::optional<std::string> ReadTextFile(const std::string& path, HVError* error, size_t limit) {
  auto bytes = ReadFile(path, error, limit);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

bool WriteFileAtomically(const std::string& path, std::span<const uint8_t> bytes, mode_t mode,
                         HVError* error) {
  std::string folder = ParentOf(path);
  // "/a/b/state.plist" gives the temporary "/a/b/.state.plist.XXXXXX", and "file" gives
  // "./.file.XXXXXX"; keeping the temporary in the target's folder keeps the rename on one file
  // system.
  std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  std::string temp = folder + "/." + base + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return Fail(error, errno, path);
  // umask can only be read by setting it, so it is set to 0 and restored at once. mkstemp creates
  // the file 0600, and fchmod then applies mode less this mask: 0666 under umask 022 becomes 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The chain stops at the first failing step, so code holds that step's errno.
  bool ok = ::fchmod(fd, mode & ~mask) == 0 && WriteAll(fd, bytes) && ::fsync(fd) == 0;
  int code = errno;
  // A close failure counts only when every earlier step succeeded, so an earlier errno is not
  // replaced.
  if (::close(fd) != 0 && ok) {
    ok = false;
    code = errno;
  }
  if (ok && ::rename(name.data(), path.c_str()) != 0) {
    ok = false;
    code = errno;
  }
  // Any failure unlinks the temporary; renaming over a folder fails here with EISDIR and leaves
  // the folder untouched.
  if (!ok) {
    ::unlink(name.data());
    return Fail(error, code, path);
  }
  // Syncing the folder makes the rename durable; if the folder cannot be opened, the write still
  // counts as done.
  int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd >= 0) {
    ::fsync(dirfd);
    ::close(dirfd);
  }
  return true;
}

bool WriteFileAtomically(const std::string& path, std::string_view text, mode_t mode, HVError* error) {
  return WriteFileAtomically(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()), mode, error);
}

bool CreateFileWithPermissions(const std::string& path, mode_t mode, HVError* error) {
  // An existing file is replaced, not truncated: truncating would keep its owner, its other hard
  // links and any descriptor someone opened while the mode was looser, and all of these would see
  // the content written next.
  int fd = -1;
  // O_EXCL fails with EEXIST on anything at the path, symbolic links included. That item is
  // unlinked, the link itself and not its target, and the open is tried once more; a second EEXIST
  // ends in the error below.
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EEXIST || attempt > 0) break;
    struct stat info {};
    // unlink cannot remove a folder, so one at the path is reported as EISDIR up front; ENOENT is
    // tolerated because the item may vanish between the failed open and the unlink.
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return Fail(error, EISDIR, path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(error, errno, path);
  }
  if (fd < 0) return Fail(error, errno, path);
  // The umask applied at creation; set the exact mode.
  if (::fchmod(fd, mode) != 0) {
    int code = errno;
    ::close(fd);
    return Fail(error, code, path);
  }
  ::close(fd);
  return true;
}

bool WriteFileInPlace(const std::string& path, std::span<const uint8_t> bytes, HVError* error) {
  // Without O_CREAT a missing file fails with ENOENT, and O_NOFOLLOW makes a symbolic link fail
  // with ELOOP.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(error, errno, path);
  bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  int code = errno;
  ::close(fd);
  return ok ? true : Fail(error, code, path);
}

bool CreateDirectories(const std::string& path, mode_t mode, HVError* error) {
  if (path.empty()) return Fail(error, ENOENT, path);
  std::string current;
  size_t position = 0;
  while (position != std::string::npos) {
    // Each pass creates the prefix up to the next slash: "/t/a/b" tries "/t", "/t/a", "/t/a/b".
    // Searching from position + 1 skips a leading slash, and with a trailing slash the last pass
    // is the whole path, which then already exists.
    size_t slash = path.find('/', position + 1);
    current = path.substr(0, slash);
    position = slash;
    if (current.empty() || current == "/") continue;
    // EEXIST is accepted even when the prefix is a file, so the IsDirectory check below is what
    // reports "a/file" as ENOTDIR.
    if (::mkdir(current.c_str(), mode) != 0 && errno != EEXIST) return Fail(error, errno, current);
  }
  if (!IsDirectory(path)) return Fail(error, ENOTDIR, path);
  return true;
}

bool Exists(const std::string& path) {
  struct stat info {};
  // lstat counts a dangling symbolic link as existing, whereas IsDirectory uses stat and follows
  // links.
  return ::lstat(path.c_str(), &info) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool RemoveItem(const std::string& path, HVError* error) {
  if (::unlink(path.c_str()) == 0) return true;
  // unlink on a folder fails with EISDIR on Linux and EPERM under POSIX, so both fall back to
  // rmdir; the errno reported is then rmdir's, such as ENOTEMPTY.
  if (errno == EISDIR || errno == EPERM) {
    if (::rmdir(path.c_str()) == 0) return true;
  }
  return Fail(error, errno, path);
}

bool RemoveTree(const std::string& path, HVError* error) {
  std::error_code code;
  // The error_code overload never throws; a missing path removes nothing and sets no error.
  std::filesystem::remove_all(path, code);
  if (code) return Fail(error, code.value(), path);
  return true;
}

}  // namespace cv::fs
