/*
 * Finds who is logged in at the console by reading the utmpx login file under the root path.
 * CopyConsoleUser calls ConsoleSessions, which reads UtmpPath() through ConsoleSessionsInFile.
 * ConsoleSessionsFromRecords then cuts the bytes into whole utmpx records and keeps user processes
 * on console lines. ConsoleUserFromSessions picks the most recent of those logins whose name the
 * password database knows.
 */
#include "platform/system/console_sessions.h"

#include <utmpx.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <numeric>

#include "platform/core/format.h"
#include "platform/core/root_path.h"
#include "platform/fs/files.h"
#include "platform/system/passwd.h"

namespace cv::system {

namespace {

// utmpx fields are fixed arrays that are NUL-padded, not always NUL-terminated.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  // strnlen stops at N, so a name that fills the whole field without a NUL is still read in full
  // and no further.
  return std::string(field, ::strnlen(field, N));
}

// 16u << 20 is 16 MiB, the most bytes ReadFile is allowed to return for the utmp file.
constexpr size_t kUtmpLimit = 16u << 20;

}  // namespace

std::string Describe(const ConsoleUser& user) {
  return Format("<ConsoleUser name=%@ uid=%u gid=%u>", user.name, user.uid, user.gid);
}

std::string UtmpPath() { return RootPath(kUtmpSystemPath); }

// Accepts "console", ":0", ":12" and ":0.1". Rejects ":", ":x", ":0." and ":0:0", because the
// digits after the colon and after a dot must each be non-empty and must end the string.
bool IsConsoleLine(std::string_view line) {
  if (line == "console") return true;
  // An X display: ":" digits, optionally "." screen digits.
  if (line.size() < 2 || line.front() != ':') return false;
  size_t index = 1;
  size_t digits = 0;
  while (index < line.size() && line[index] >= '0' && line[index] <= '9') ++index, ++digits;
  if (digits == 0) return false;
  if (index == line.size()) return true;
  if (line[index] != '.') return false;
  ++index;
  size_t screenDigits = 0;
  while (index < line.size() && line[index] >= '0' && line[index] <= '9') ++index, ++screenDigits;
  return screenDigits > 0 && index == line.size();
}

std::vector<ConsoleSession> ConsoleSessionsFromRecords(std::string_view bytes) {
  std::vector<ConsoleSession> sessions;
  // Only whole records are read. A trailing remainder shorter than sizeof(utmpx) is skipped, as
  // are empty bytes.
  for (size_t offset = 0; offset + sizeof(utmpx) <= bytes.size(); offset += sizeof(utmpx)) {
    utmpx record;
    // Copies into a local record because the bytes may not be aligned for utmpx.
    std::memcpy(&record, bytes.data() + offset, sizeof record);
    if (record.ut_type != USER_PROCESS) continue;
    std::string line = FieldText(record.ut_line);
    std::string user = FieldText(record.ut_user);
    // Records with an empty user name are dropped even on a console line.
    if (user.empty() || !IsConsoleLine(line)) continue;
    sessions.push_back({std::move(user), std::move(line), record.ut_pid, record.ut_tv.tv_sec});
  }
  return sessions;
}

std::optional<std::vector<ConsoleSession>> ConsoleSessions(HVError* error) {
  return ConsoleSessionsInFile(UtmpPath(), error);
}

std::optional<std::vector<ConsoleSession>> ConsoleSessionsInFile(const std::string& path, HVError* error) {
  HVError readError;
  auto bytes = fs::ReadFile(path, &readError, kUtmpLimit);
  if (!bytes) {
    // A missing file is an empty list with no error; every other read failure is reported.
    if (readError.code() == ENOENT) return std::vector<ConsoleSession>();
    HVSetError(error, readError);
    return std::nullopt;
  }
  return ConsoleSessionsFromRecords(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::optional<ConsoleUser> ConsoleUserFromSessions(const std::vector<ConsoleSession>& sessions) {
  // Latest login first; of two at the same second the later record.
  std::vector<size_t> order(sessions.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Sorts indices, not sessions, so ties can be broken by record position. At equal loginTime the
  // higher index, the later record, comes first.
  std::stable_sort(order.begin(), order.end(), [&sessions](size_t a, size_t b) {
    if (sessions[a].loginTime != sessions[b].loginTime) return sessions[a].loginTime > sessions[b].loginTime;
    return a > b;
  });
  for (size_t index : order) {
    // A name the password database does not know is passed over, and the next-latest login is
    // tried.
    if (auto entry = UserByName(sessions[index].user)) return ConsoleUser{entry->name, entry->uid, entry->gid};
  }
  return std::nullopt;
}

std::optional<ConsoleUser> CopyConsoleUser(HVError* error) {
  auto sessions = ConsoleSessions(error);
  if (!sessions) return std::nullopt;
  return ConsoleUserFromSessions(*sessions);
}

}  // namespace cv::system
