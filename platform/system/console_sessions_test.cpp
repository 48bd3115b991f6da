#include "platform/system/console_sessions.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <utmpx.h>

#include <cstring>

#include "platform/fs/files.h"

namespace cv::system {
namespace {

utmpx Record(short type, const char* user, const char* line, pid_t pid = 100, int32_t time = 1000) {
  utmpx record {};
  record.ut_type = type;
  record.ut_pid = pid;
  std::strncpy(record.ut_user, user, sizeof record.ut_user);
  std::strncpy(record.ut_line, line, sizeof record.ut_line);
  record.ut_tv.tv_sec = time;
  return record;
}

std::string Bytes(std::initializer_list<utmpx> records) {
  std::string bytes;
  for (const auto& record : records) bytes.append(reinterpret_cast<const char*>(&record), sizeof record);
  return bytes;
}

TEST(ConsoleSessionsTest, ConsoleLines) {
  struct Case {
    const char* line;
    bool console;
  } cases[] = {{"console", true}, {":0", true},    {":12", true},    {":0.1", true}, {"tty1", false},
               {"pts/0", false},  {":", false},    {":x", false},    {":0.", false}, {"console2", false},
               {"", false},       {":0:0", false}, {" :0", false}};
  for (const auto& c : cases) EXPECT_EQ(IsConsoleLine(c.line), c.console) << c.line;
}

TEST(ConsoleSessionsTest, KeepsUserProcessesOnConsoleLines) {
  utmpx longName = Record(USER_PROCESS, "", ":1", 7, 3000);
  std::memset(longName.ut_user, 'a', sizeof longName.ut_user);  // fills the field without a NUL
  std::string bytes = Bytes({Record(USER_PROCESS, "alice", "console", 10, 2000),
                             Record(USER_PROCESS, "bob", "tty1"),
                             Record(LOGIN_PROCESS, "LOGIN", "console"),
                             Record(DEAD_PROCESS, "carol", ":0"),
                             Record(USER_PROCESS, "", ":0"),
                             longName});
  bytes.append(100, 'x');  // torn trailing record
  auto sessions = ConsoleSessionsFromRecords(bytes);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].user, "alice");
  EXPECT_EQ(sessions[0].line, "console");
  EXPECT_EQ(sessions[0].pid, 10);
  EXPECT_EQ(sessions[0].loginTime, 2000);
  EXPECT_EQ(sessions[1].user, std::string(sizeof longName.ut_user, 'a'));
}

class ConsoleSessionsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/cv-console-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("CORVANE_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CORVANE_ROOT");
    fs::RemoveTree(root_);
  }
  void WriteUtmp(const std::string& bytes) {
    ASSERT_TRUE(fs::CreateDirectories(root_ + "/var/run"));
    ASSERT_TRUE(fs::WriteFileAtomically(root_ + "/var/run/utmp", std::string_view(bytes)));
  }
  std::string root_;
};

TEST_F(ConsoleSessionsFileTest, MissingFileMeansNobody) {
  EXPECT_EQ(UtmpPath(), root_ + "/var/run/utmp");
  HVError error;
  auto sessions = ConsoleSessions(&error);
  ASSERT_TRUE(sessions.has_value());
  EXPECT_TRUE(sessions->empty());
  EXPECT_FALSE(CurrentConsoleSession().has_value());
}

TEST_F(ConsoleSessionsFileTest, UnreadableFileIsAnError) {
  ASSERT_TRUE(fs::CreateDirectories(root_ + "/var/run/utmp"));  // a folder where the file belongs
  HVError error;
  EXPECT_FALSE(ConsoleSessions(&error).has_value());
  EXPECT_EQ(error.code(), EISDIR);
}

TEST_F(ConsoleSessionsFileTest, CurrentSessionIsTheLatestLogin) {
  WriteUtmp(Bytes({Record(USER_PROCESS, "root", ":0", 1, 500), Record(USER_PROCESS, "nobody", "console", 2, 900),
                   Record(USER_PROCESS, "daemon", ":1", 3, 700)}));
  auto sessions = ConsoleSessions();
  ASSERT_TRUE(sessions.has_value());
  EXPECT_EQ(sessions->size(), 3u);
  auto current = CurrentConsoleSession();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->user, "nobody");
}

}  // namespace
}  // namespace cv::system
