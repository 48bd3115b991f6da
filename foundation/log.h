// The one log printer of every user-space program: one plain-text line per message on standard
// output, filtered by a process-wide threshold.
//
// Call sites use the HVLog* macros, which test the threshold before the arguments are evaluated, so
// a filtered message costs one comparison.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/format.h"

enum HVLogLevel : int {
  HVLogLevelDebug = 10,
  HVLogLevelInfo = 20,
  HVLogLevelWarn = 30,
  HVLogLevelError = 40,
  HVLogLevelOff = 50,
};

namespace hvlog_detail {
// Written only during start-up, before other threads exist; read everywhere without a lock.
extern int gThreshold;
extern bool gEmoji;
extern bool gTimestamp;
extern bool gThreadID;
}  // namespace hvlog_detail

inline int HVLogThreshold() { return hvlog_detail::gThreshold; }
inline bool HVLogEnabled(int level) { return hvlog_detail::gThreshold <= level; }
void HVLogSetThreshold(int threshold);
void HVLogSetFlags(bool emoji, bool timestamp, bool threadID);
bool HVLogEmoji();
bool HVLogTimestamp();
bool HVLogThreadID();

// The whole line for a message, with the current flags: "[tag][thread][time]: message\n".
std::string HVLogFormatLine(int level, std::string_view message, std::time_t now, unsigned threadNumber);

// Writes one formatted line and flushes standard output.
void HVLogWriteLine(int level, std::string_view message);

// The printer. `function` is the caller's signature; it is passed but not printed.
template <class... Args>
void HVLogPrint(int level, const char* function, std::string_view format, const Args&... args) {
  (void)function;
  HVLogWriteLine(level, cv::Format(format, args...));
}

#define HVLog(level, format, ...)                                                   \
  do {                                                                              \
    if (HVLogEnabled(level)) {                                                      \
      HVLogPrint((level), __PRETTY_FUNCTION__, (format) __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                               \
  } while (0)
#define HVLogDebug(format, ...) HVLog(HVLogLevelDebug, format __VA_OPT__(, ) __VA_ARGS__)
#define HVLogInfo(format, ...) HVLog(HVLogLevelInfo, format __VA_OPT__(, ) __VA_ARGS__)
#define HVLogWarn(format, ...) HVLog(HVLogLevelWarn, format __VA_OPT__(, ) __VA_ARGS__)
#define HVLogError(format, ...) HVLog(HVLogLevelError, format __VA_OPT__(, ) __VA_ARGS__)

// The cloud library's log callback: its level index 0..4 maps to 40, 30, 20, 10, 10 (larger: 50).
int HVLogLevelForCloudlinkIndex(int index);
void HVLogCloudlinkMessage(int index, std::string_view message);

// The logger block handed to other components: (level, message), printed at error level when the
// level is 1 and at info level otherwise.
using HVLoggerBlock = std::function<void(int level, const std::string& message)>;
HVLoggerBlock HVMakeLoggerBlock();
