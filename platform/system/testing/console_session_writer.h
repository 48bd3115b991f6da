// Test and demo support: utmpx files with console sessions, written the way login programs write
// them, so that tests of the console-user readers and watchers, and agent tests that need someone at
// the console, can set the scene inside a temporary root.
#pragma once

#include <sys/types.h>
#include <utmpx.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace cv::system::testing {

// One record; `user` and `line` are cut to their fields' sizes (a full field has no NUL).
utmpx UtmpRecord(short type, std::string_view user, std::string_view line, pid_t pid = 100,
                 int64_t loginTime = 1000);
// Records laid end to end, as the file holds them.
std::string UtmpBytes(std::initializer_list<utmpx> records);

// Replaces the utmp file (UtmpPath()) atomically by rename, creating its folder.
bool WriteUtmpFile(std::string_view bytes, HVError* error = nullptr);

// What login does: the record of `line` is rewritten in place as a user process of `user` (a line
// without a record gets one appended), creating the file and its folder when missing. A negative
// `loginTime` means now; `pid` 0 means the calling process.
bool LogInConsoleSession(std::string_view user, std::string_view line = "console", int64_t loginTime = -1,
                         pid_t pid = 0, HVError* error = nullptr);
// What logout does: the user process on `line` becomes a dead process without a user, in place.
// Fails with ESRCH when nobody is logged in on that line.
bool LogOutConsoleSession(std::string_view line = "console", HVError* error = nullptr);

}  // namespace cv::system::testing
