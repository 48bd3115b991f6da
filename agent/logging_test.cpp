/*
 * Checks the agent's log set-up in two ways. A table of configuration dictionaries is fed straight
 * to HVAgentLogConfigurationFromPlist. The real cvagentd binary is also run in a temporary root,
 * with its combined output captured through a pipe. Each process test first writes the
 * configuration file under Users/Shared, then calls Run and inspects the captured text, the exit
 * status and the files left in the agent's log folder. Without root the binary stops after the
 * banner with status 255, which is where every process test expects it to end.
 */
#include "agent/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "platform/fs/files.h"
#include "platform/serialization/property_list.h"
#include "platform/testing/temporary_root.h"

namespace {

using cv::Value;

// Each case pairs an input with an expected struct built by aggregate initialisation, so {40} sets
// only the threshold and leaves every flag false; a case that lists only a threshold therefore
// also asserts that no flag was read.
TEST(AgentLogConfiguration, ReadsTheTableOfKeys) {
  // The cases show threshold 40 when Components is absent or not a dictionary. An empty Components
  // gives 50, because the missing Agent entry then goes through HVLogLevelFromName. Flags count
  // when true or a nonzero number (1 and 2.5 set them), while "YES", 0, false and a dictionary
  // leave them false.
  struct Case {
    const char* name;
    std::optional<Value> plist;
    HVAgentLogConfiguration expected;
  } cases[] = {
      {"no file", std::nullopt, {40}},
      {"not a dictionary", Value::List({1}), {40}},
      {"no Components", Value::Dict({{"Timestamp", true}}), {40}},
      {"Components not a dictionary", Value::Dict({{"Components", "Agent"}, {"Timestamp", true}, {"OutputToFile", true}}), {40}},
      {"empty Components", Value::Dict({{"Components", Value::Dict()}}), {50}},
      {"debug in capitals", Value::Dict({{"Components", Value::Dict({{"Agent", "DEBUG"}})}}), {10}},
      {"Info", Value::Dict({{"Components", Value::Dict({{"Agent", "Info"}})}}), {20}},
      {"warn", Value::Dict({{"Components", Value::Dict({{"Agent", "warn"}})}}), {30}},
      {"error", Value::Dict({{"Components", Value::Dict({{"Agent", "error"}})}}), {40}},
      {"unknown word", Value::Dict({{"Components", Value::Dict({{"Agent", "verbose"}})}}), {50}},
      {"not a string", Value::Dict({{"Components", Value::Dict({{"Agent", 10}})}}), {50}},
      {"every flag",
       Value::Dict({{"Components", Value::Dict({{"Agent", "info"}})},
                    {"Timestamp", true},
                    {"Emoji", 1},
                    {"ThreadID", true},
                    {"OutputToFile", true},
                    {"UniqueFiles", true},
                    {"Overwrite", 2.5}}),
       {20, true, true, true, true, true, true}},
      {"flags that are not YES numbers",
       Value::Dict({{"Components", Value::Dict({{"Agent", "info"}})},
                    {"Timestamp", "YES"},
                    {"Emoji", 0},
                    {"ThreadID", false},
                    {"OutputToFile", Value::Dict()}}),
       {20}},
  };
  for (const Case& c : cases) {
    HVAgentLogConfiguration got = HVAgentLogConfigurationFromPlist(c.plist);
    EXPECT_EQ(got.threshold, c.expected.threshold) << c.name;
    EXPECT_EQ(got.timestamp, c.expected.timestamp) << c.name;
    EXPECT_EQ(got.emoji, c.expected.emoji) << c.name;
    EXPECT_EQ(got.threadID, c.expected.threadID) << c.name;
    EXPECT_EQ(got.outputToFile, c.expected.outputToFile) << c.name;
    EXPECT_EQ(got.uniqueFiles, c.expected.uniqueFiles) << c.name;
    EXPECT_EQ(got.overwrite, c.expected.overwrite) << c.name;
  }
}

// Runs cvagentd in a temporary root as an unprivileged user, the way the log behaviour is seen from
// outside: the banner, the root check and the log file.
class AgentProcess : public ::testing::Test {
 protected:
  // Both folders must exist before any Run. The 0777 mode lets the child create log files there
  // even after it has dropped to the nobody account when the test runs as root.
  void SetUp() override {
    logs_ = root_ + "/Library/Logs/Corvane/agent";
    ASSERT_TRUE(cv::fs::CreateDirectories(logs_));
    ASSERT_TRUE(cv::fs::CreateDirectories(root_ + "/Users/Shared"));
    // The unprivileged agent must be able to create its log files.
    ::chmod(logs_.c_str(), 0777);
  }
  // Writes the file the agent reads its log configuration from, under root_; a failed write ends
  // the current test through ASSERT.
  void WriteConfiguration(const Value& plist) {
    ASSERT_TRUE(cv::plist::WriteFile(root_ + "/Users/Shared/com.corvane.agent.log.plist", plist));
  }

  // status stays -1 unless the child exited normally; out holds stdout and stderr interleaved,
  // since both go to the same pipe.
  struct Result {
    int status = -1;
    std::string out;
  };

  // Forks and points the child's stdout and stderr at one pipe. When run as root the child drops
  // to the nobody account, exiting 120 if that fails and 121 if exec fails, then runs
  // CVAGENTD_PATH. The parent closes its own write end first, because read only reports end of
  // file once every write end is closed; it then reads everything and reaps the child.
  Result Run() {
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(pipefd[1], STDOUT_FILENO);
      ::dup2(pipefd[1], STDERR_FILENO);
      ::close(pipefd[0]);
      ::close(pipefd[1]);
      // The group is changed before the user, since once the uid is no longer root the setgid call
      // would be refused.
      if (::getuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(120);
      }
      ::execl(CVAGENTD_PATH, "cvagentd", static_cast<char*>(nullptr));
      ::_exit(121);
    }
    ::close(pipefd[1]);
    Result result;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pipefd[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<size_t>(got));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and reports -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  // temporaryRoot_ is declared before root_ so it is constructed first; root_ copies its path
  // during member initialisation, and the reverse order would read an unbuilt object.
  cv::testing::TemporaryRoot temporaryRoot_{"cv-agentlog"};
  const std::string root_ = temporaryRoot_.path();
  std::string logs_;
};

// With no configuration only error lines pass, so the banner and the root error appear but no
// [inf] line. The regex pins the first line's shape: an [err] tag, a date of three two-digit
// fields, and a time whose hour may be space-padded.
TEST_F(AgentProcess, WithoutConfigurationPrintsTheBannerAndTheRootError) {
  Result result = Run();
  EXPECT_EQ(result.status, 255);
  const char* lines[] = {"]: --------Start--------\n", "]: Version:          1.3.0.25 (", "]: Revision:         ",
                         "]: PID:              ", "]: Date:             ", "]: Boot:             ",
                         "]: Device:           ", "]: Checksum check disabled!\n",
                         "]: This program must run with elevated privileges. Exit.\n"};
  for (const char* line : lines) EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
  EXPECT_TRUE(std::regex_search(result.out, std::regex(R"(^\[err\]\[\d\d-\d\d-\d\d [ \d]\d:\d\d:\d\d\]: )")))
      << result.out;
  EXPECT_EQ(result.out.find("[inf]"), std::string::npos);
}

// An empty Components dictionary gives threshold 50, above error, so even the root error is
// silenced while the exit status is still 255.
TEST_F(AgentProcess, EmptyComponentsSilencesEverything) {
  WriteConfiguration(Value::Dict({{"Components", Value::Dict()}}));
  Result result = Run();
  EXPECT_EQ(result.status, 255);
  EXPECT_EQ(result.out, "");
}

// Two runs with OutputToFile and no Overwrite append to the same shared file, so it holds two
// start banners, nothing reaches the pipe, and its mode is expected to be 0644. A third run with
// Overwrite replaces the contents, leaving one banner.
TEST_F(AgentProcess, OutputToFileAppendsOrOverwrites) {
  WriteConfiguration(Value::Dict({{"Components", Value::Dict({{"Agent", "info"}})},
                                  {"OutputToFile", true},
                                  {"Timestamp", true}}));
  EXPECT_EQ(Run().out, "");
  EXPECT_EQ(Run().out, "");
  const std::string shared = logs_ + "/com.corvane.agent.log";
  auto text = cv::fs::ReadTextFile(shared);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n') > 0, true);
  auto starts = [](const std::string& s) {
    size_t n = 0;
    // Searches again from one past each match, counting every occurrence of the start marker.
    for (size_t at = s.find("--------Start--------"); at != std::string::npos; at = s.find("--------Start--------", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(starts(*text), 2u);
  // In the file, the bracket after the level tag is expected to hold a run of digits, not the date
  // form matched on the pipe in the first test.
  EXPECT_TRUE(std::regex_search(*text, std::regex(R"(\[err\]\[\d+\]: Checksum check disabled!)")));
  struct stat info {};
  ASSERT_EQ(::stat(shared.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  WriteConfiguration(Value::Dict({{"Components", Value::Dict({{"Agent", "info"}})},
                                  {"OutputToFile", true},
                                  {"Overwrite", true}}));
  Run();
  EXPECT_EQ(starts(*cv::fs::ReadTextFile(shared)), 1u);
}

// The agent's file name must carry a start time in seconds that falls between the two clock
// readings taken around Run, and with UniqueFiles the shared file name must not be created.
TEST_F(AgentProcess, UniqueFilesNameTheFileAfterTheStartTime) {
  WriteConfiguration(Value::Dict({{"Components", Value::Dict({{"Agent", "error"}})},
                                  {"OutputToFile", true},
                                  {"UniqueFiles", true}}));
  const std::time_t before = std::time(nullptr);
  Run();
  const std::time_t after = std::time(nullptr);
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator(logs_)) {
    std::smatch match;
    std::string name = entry.path().filename().string();
    if (std::regex_match(name, match, std::regex(R"(com\.corvane\.agent\.(\d+)\.log)"))) {
      long started = std::stol(match[1]);
      EXPECT_GE(started, before);
      EXPECT_LE(started, after);
      found = true;
    }
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(cv::fs::Exists(logs_ + "/com.corvane.agent.log"));
}

}  // namespace
