/*
 * Tests the log printer: the exact line for each flag combination, the fixed width of the local
 * time, threshold filtering, lazy evaluation of arguments, and the two adapters for other
 * components. StdoutCapture points file descriptor 1 at a temporary file so printed lines can be
 * read back. LogTest pins the time zone and resets the globals around each test, because the
 * settings are process-wide state that every test shares.
 */
#include "foundation/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Captures what the printer writes to standard output.
class StdoutCapture {
 public:
  StdoutCapture() {
    // Flushing before the swap sends output buffered so far to the real stdout instead of into the
    // capture.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() {
    // Flushing first moves buffered captured lines into the temporary file before descriptor 1 is
    // pointed back at the saved one.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  // Flushes, rewinds and reads the whole file, so it returns everything printed since the capture
  // was made.
  std::string text() {
    std::fflush(stdout);
    std::string out;
    std::rewind(file_);
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, got);
    return out;
  }

 private:
  int saved_;
  FILE* file_;
};

class LogTest : public ::testing::Test {
 protected:
  // UTC makes the local-time part match the expected strings, and the debug threshold lets every
  // level through.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    HVLogSetThreshold(HVLogLevelDebug);
    HVLogSetFlags(false, false, false);
  }
  void TearDown() override {
    // Error is the threshold log.cpp starts with, so the next test sees the initial state.
    HVLogSetThreshold(HVLogLevelError);
    HVLogSetFlags(false, false, false);
  }
};

// 2026-12-08 00:47:53 UTC
constexpr std::time_t kTime = 1796690873;

TEST_F(LogTest, LineFormatsForEveryFlag) {
  struct Case {
    bool emoji, timestamp, threadID;
    int level;
    const char* expected;
  } cases[] = {
      {false, false, false, HVLogLevelError, "[err][26-12-08  0:47:53]: hello\n"},
      {false, false, false, HVLogLevelDebug, "[dbg][26-12-08  0:47:53]: hello\n"},
      {false, false, false, HVLogLevelInfo, "[inf][26-12-08  0:47:53]: hello\n"},
      {false, false, false, HVLogLevelWarn, "[wrn][26-12-08  0:47:53]: hello\n"},
      {false, false, false, 35, "[][26-12-08  0:47:53]: hello\n"},
      {false, true, false, HVLogLevelInfo, "[inf][1796690873]: hello\n"},
      {false, true, true, HVLogLevelInfo, "[inf][4242][1796690873]: hello\n"},
      {false, false, true, HVLogLevelWarn, "[wrn][4242][26-12-08  0:47:53]: hello\n"},
      {true, false, false, HVLogLevelDebug, "[📗][26-12-08  0:47:53]: hello\n"},
      {true, false, false, HVLogLevelInfo, "[📘][26-12-08  0:47:53]: hello\n"},
      {true, false, false, HVLogLevelWarn, "[📙][26-12-08  0:47:53]: hello\n"},
      {true, true, true, HVLogLevelError, "[📕][4242][1796690873]: hello\n"},
      {true, false, false, 0, "[][26-12-08  0:47:53]: hello\n"},
  };
  // Flags are set for each case because HVLogFormatLine reads the globals rather than taking them
  // as parameters.
  for (const Case& c : cases) {
    HVLogSetFlags(c.emoji, c.timestamp, c.threadID);
    EXPECT_EQ(HVLogFormatLine(c.level, "hello", kTime, 4242), c.expected);
  }
}

TEST_F(LogTest, LocalTimeIsAlwaysSeventeenCharacters) {
  // These times give hours 0 and 10, a one-digit and a two-digit hour, and both must keep the same
  // width.
  for (std::time_t t : {kTime, kTime + 10 * 3600, kTime + 23 * 3600 + 59 * 60 + 59}) {
    std::string line = HVLogFormatLine(HVLogLevelInfo, "", t, 0);
    EXPECT_EQ(line.find("]: "), 6u + 17u) << line;  // "[inf][" + 17 characters
  }
}

TEST_F(LogTest, PrintsOneLineAtOrAboveTheThreshold) {
  StdoutCapture capture;
  HVLogSetThreshold(HVLogLevelWarn);
  HVLogSetFlags(false, true, false);
  // Info (20) is below the Warn threshold (30), so only the warn and error lines may appear.
  HVLogInfo("hidden %d", 1);
  HVLogWarn("shown %@ %d", std::string("text"), 7);
  HVLogError("%@", "error");
  std::string out = capture.text();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("[wrn]["), std::string::npos);
  EXPECT_NE(out.find("]: shown text 7\n"), std::string::npos);
  EXPECT_NE(out.find("[err]["), std::string::npos);
}

TEST_F(LogTest, FilteredCallsDoNotEvaluateTheirArguments) {
  HVLogSetThreshold(HVLogLevelOff);
  int evaluated = 0;
  auto expensive = [&] {
    ++evaluated;
    return std::string("x");
  };
  // With the threshold at Off the macro skips the whole call, so expensive() never runs.
  HVLogError("%@", expensive());
  EXPECT_EQ(evaluated, 0);
  // The capture is made before the passing call so that its line does not reach the real stdout.
  StdoutCapture capture;
  HVLogSetThreshold(HVLogLevelError);
  HVLogError("%@", expensive());
  EXPECT_EQ(evaluated, 1);
}

TEST_F(LogTest, CloudlinkLevelsAndLoggerBlocks) {
  // Indexes 5 and 6, like -1 below, are outside 0..4 and map to Off (50).
  const int expected[] = {40, 30, 20, 10, 10, 50, 50};
  for (int index = 0; index < 7; ++index) EXPECT_EQ(HVLogLevelForCloudlinkIndex(index), expected[index]);
  EXPECT_EQ(HVLogLevelForCloudlinkIndex(-1), 50);

  StdoutCapture capture;
  HVLogSetThreshold(HVLogLevelWarn);
  HVLogSetFlags(false, true, false);
  // With threshold Warn, index 0 maps to error and prints, index 2 maps to info and is hidden, and
  // index 9 maps to Off and is dropped.
  HVLogCloudlinkMessage(0, "library error");
  HVLogCloudlinkMessage(2, "library info");
  HVLogCloudlinkMessage(9, "beyond the scale");
  auto logger = HVMakeLoggerBlock();
  // Level 1 prints at error level. Level 2 goes to info and stays hidden until the threshold drops
  // to Info, after which level 0 shows.
  logger(1, "block error");
  logger(2, "block info");
  HVLogSetThreshold(HVLogLevelInfo);
  logger(0, "block info shown");
  std::string out = capture.text();
  EXPECT_NE(out.find("[err]"), std::string::npos);
  EXPECT_NE(out.find("library error"), std::string::npos);
  EXPECT_EQ(out.find("library info"), std::string::npos);
  EXPECT_EQ(out.find("beyond the scale"), std::string::npos);
  EXPECT_NE(out.find("]: block error\n"), std::string::npos);
  // Searching with the newline keeps "block info shown" from matching the hidden "block info"
  // line.
  EXPECT_EQ(out.find("block info\n"), std::string::npos);
  EXPECT_NE(out.find("[inf]["), std::string::npos);
  EXPECT_NE(out.find("block info shown"), std::string::npos);
}

}  // namespace
