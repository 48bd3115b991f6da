// Who sits at the console: login records of the utmpx file <root>/var/run/utmp. A session counts as
// a console session when it is a user process on the line "console" (the platform's own console
// line) or on an X display (":0", ":1", ":0.0").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace cv::system {

struct ConsoleSession {
  std::string user;    // login name as recorded
  std::string line;    // "console" or ":N"
  pid_t pid = 0;       // the session's login process
  int64_t loginTime = 0;  // seconds since 1970
};

// The console user as the platform's dynamic store gives it: login name, uid and gid.
struct ConsoleUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const ConsoleUser&) const = default;
};
// "<ConsoleUser name=alice uid=1000 gid=1000>", for "%@".
std::string Describe(const ConsoleUser& user);

// Where the utmpx file lives in the system's file tree.
inline constexpr std::string_view kUtmpSystemPath = "/var/run/utmp";

// The utmpx file read by ConsoleSessions: RootPath("/var/run/utmp").
std::string UtmpPath();

// Console sessions in file order. A missing utmp file means nobody is logged in (an empty list, no
// error); an unreadable one gives nullopt with a POSIX error. A trailing partial record is ignored.
std::optional<std::vector<ConsoleSession>> ConsoleSessions(HVError* error = nullptr);
// The same, from a utmpx file at `path` (ConsoleSessions reads UtmpPath()).
std::optional<std::vector<ConsoleSession>> ConsoleSessionsInFile(const std::string& path, HVError* error = nullptr);
// The same, from the bytes of a utmpx file.
std::vector<ConsoleSession> ConsoleSessionsFromRecords(std::string_view bytes);

// The console user: the user of the most recent console login that the password database knows
// (a session of an unknown name is passed over, as ConsoleUsers does). nullopt when nobody is at the
// console; also when the utmp file cannot be read, with a POSIX error.
std::optional<ConsoleUser> CopyConsoleUser(HVError* error = nullptr);
std::optional<ConsoleUser> ConsoleUserFromSessions(const std::vector<ConsoleSession>& sessions);

bool IsConsoleLine(std::string_view line);

}  // namespace cv::system
