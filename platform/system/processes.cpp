/*
 * Reads the process table from /proc. ProcessIDs lists the numeric entries of /proc in sorted
 * order, ExecutablePath resolves a process's exe link, and ParentProcessID parses its stat file.
 * Each call reads /proc afresh and no state is shared, so a process can vanish between calls and a
 * later call then reports nothing.
 */
#include "platform/system/processes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <new>

#include "platform/fs/files.h"

namespace cv::system {

namespace {

// Only whole, positive decimal ids of at most ten characters pass: "self" and "1a" fail the parse
// or the end check, "0" fails pid <= 0, and a ten-digit value beyond pid_t's range makes
// from_chars report an error.
std::optional<pid_t> ParsePID(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<std::vector<pid_t>> ProcessIDs(HVError* error) {
  DIR* proc = ::opendir("/proc");
  if (!proc) {
    HVSetError(error, HVError::Posix(errno, "/proc"));
    return std::nullopt;
  }
  std::vector<pid_t> pids;
  try {
    pids.reserve(512);
    // readdir returns null both at the end and on error, and only a non-zero errno afterwards
    // tells the two apart, so errno is cleared first.
    errno = 0;
    while (const dirent* entry = ::readdir(proc)) {
      if (auto pid = ParsePID(entry->d_name)) pids.push_back(*pid);
    }
  } catch (const std::bad_alloc&) {
    ::closedir(proc);
    HVSetError(error, HVError::Posix(ENOMEM, "/proc"));
    return std::nullopt;
  }
  int readError = errno;
  ::closedir(proc);
  if (readError != 0) {
    HVSetError(error, HVError::Posix(readError, "/proc"));
    return std::nullopt;
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<std::string> ExecutablePath(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buffer[PATH_MAX];
  ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  // A full buffer may mean truncation: treat it as unreadable rather than return a wrong path.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return std::nullopt;
  std::string path(buffer, static_cast<size_t>(length));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    struct stat info {};
    // If lstat succeeds, a file really named with the suffix exists and the name is kept;
    // otherwise the kernel's mark is cut off.
    if (::lstat(path.c_str(), &info) != 0) path.resize(path.size() - kDeleted.size());
  }
  return path;
}

pid_t ParentProcessID(pid_t pid) {
  if (pid <= 0) return -1;
  auto stat = fs::ReadTextFile("/proc/" + std::to_string(pid) + "/stat", nullptr, 64 * 1024);
  if (!stat) return -1;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so parse after the last ')'.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return -1;
  std::string_view rest(*stat);
  rest.remove_prefix(close + 1);
  auto skipSpaces = [&rest] {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  };
  skipSpaces();
  auto stateEnd = rest.find(' ');
  if (stateEnd == std::string_view::npos) return -1;
  rest.remove_prefix(stateEnd);
  skipSpaces();
  pid_t parent = -1;
  // For "12 (a) b) S 7 ...", the last ')' follows "b", the state "S" is skipped and 7 is parsed;
  // any text after the digits is ignored.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
  if (ec != std::errc()) return -1;
  return parent;
}

}  // namespace cv::system
