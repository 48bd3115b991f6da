/*
 * Holds the process-wide log settings and turns each message into one line on standard output.
 * HVLogFormatLine builds the text from the current flags, and HVLogWriteLine adds the current time
 * and kernel thread id, then writes the line. The header's macros test HVLogEnabled before either
 * runs. The settings are plain globals: the setters change them and every call reads them. Two
 * adapters pass other components' messages to the same printer, mapping their level numbers onto
 * these levels.
 */
#include "foundation/log.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

namespace hvlog_detail {
// Starts at error level, so before any set-up only error-level messages pass the macros' test.
int gThreshold = HVLogLevelError;
bool gEmoji = false;
bool gTimestamp = false;
bool gThreadID = false;
}  // namespace hvlog_detail

void HVLogSetThreshold(int threshold) { hvlog_detail::gThreshold = threshold; }

void HVLogSetFlags(bool emoji, bool timestamp, bool threadID) {
  hvlog_detail::gEmoji = emoji;
  hvlog_detail::gTimestamp = timestamp;
  hvlog_detail::gThreadID = threadID;
}

bool HVLogEmoji() { return hvlog_detail::gEmoji; }
bool HVLogTimestamp() { return hvlog_detail::gTimestamp; }
bool HVLogThreadID() { return hvlog_detail::gThreadID; }

namespace {

// Any level other than the four named ones gets an empty tag, so level 35 or 0 prints as "[]".
const char* Tag(int level, bool emoji) {
  switch (level) {
    case HVLogLevelDebug: return emoji ? "📗" : "dbg";
    case HVLogLevelInfo: return emoji ? "📘" : "inf";
    case HVLogLevelWarn: return emoji ? "📙" : "wrn";
    case HVLogLevelError: return emoji ? "📕" : "err";
    default: return "";
  }
}

}  // namespace

std::string HVLogFormatLine(int level, std::string_view message, std::time_t now, unsigned threadNumber) {
  std::string thread;
  // The bracketed thread number is added only with the thread flag; otherwise the empty string
  // adds nothing to the line.
  if (hvlog_detail::gThreadID) thread = cv::Format("[%u]", threadNumber);
  const char* tag = Tag(level, hvlog_detail::gEmoji);
  // With the timestamp flag the time is printed as the raw count of seconds, and no local-time
  // conversion is done.
  if (hvlog_detail::gTimestamp) {
    return cv::Format("[%s]%s[%ld]: %s\n", tag, thread, static_cast<long>(now), message);
  }
  std::tm local{};
  localtime_r(&now, &local);
  char date[32];
  // %k pads the hour with a space, so hour 0 prints as " 0" and hour 23 as "23", and the date part
  // keeps a fixed width of 17 characters.
  std::strftime(date, sizeof date, "%y-%m-%d %k:%M:%S", &local);
  return cv::Format("[%s]%s[%s]: %s\n", tag, thread, date, message);
}

void HVLogWriteLine(int level, std::string_view message) {
  // gettid gives the kernel id of the calling thread, which is the number shown when the thread
  // flag is on.
  std::string line = HVLogFormatLine(level, message, std::time(nullptr), static_cast<unsigned>(::gettid()));
  // One write of the whole line, so lines of concurrent threads never interleave.
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushing after each line puts it in the file before the call returns, instead of leaving it in
  // the stdio buffer.
  std::fflush(stdout);
}

int HVLogLevelForCloudlinkIndex(int index) {
  switch (index) {
    case 0: return HVLogLevelError;
    case 1: return HVLogLevelWarn;
    case 2: return HVLogLevelInfo;
    case 3:
    case 4: return HVLogLevelDebug;
    default: return HVLogLevelOff;
  }
}

void HVLogCloudlinkMessage(int index, std::string_view message) {
  // With the threshold at Off, HVLogEnabled(50) is still true (50 <= 50), so the test against Off
  // below is what keeps an index like 9 from printing.
  int level = HVLogLevelForCloudlinkIndex(index);
  // Unknown indexes map to "off"; they are dropped even when logging is off altogether.
  if (level < HVLogLevelOff && HVLogEnabled(level)) HVLogPrint(level, "", "%@", message);
}

HVLoggerBlock HVMakeLoggerBlock() {
  return [](int level, const std::string& message) {
    // Only level 1 counts as an error; 0, 2 and every other number go to info. Both paths go
    // through the macros, so the threshold still filters them.
    if (level == 1) {
      HVLogError("%@", message);
    } else {
      HVLogInfo("%@", message);
    }
  };
}
