/*
 * Tests console-line matching, record filtering and how the console user is chosen. The file tests
 * point CORVANE_ROOT at a fresh temporary folder, so UtmpPath() resolves inside it and each test
 * writes its own utmp file. Login and logout go through the testing helpers, which rewrite records
 * in place.
 */
#include "platform/system/console_sessions.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <utmpx.h>

#include <cstring>

#include "platform/fs/files.h"
#include "platform/system/passwd.h"
#include "platform/system/testing/console_session_writer.h"

namespace cv::system {
namespace {

using testing::UtmpBytes;
using testing::UtmpRecord;

TEST(ConsoleSessionsTest, ConsoleLines) {
  struct Case {
    const char* line;
    bool console;
  } cases[] = {{"console", true}, {":0", true},    {":12", true},    {":0.1", true}, {"tty1", false},
               {"pts/0", false},  {":", false},    {":x", false},    {":0.", false}, {"console2", false},
               {"", false},       {":0:0", false}, {" :0", false}};
  // Streams the line on failure, so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(IsConsoleLine(c.line), c.console) << c.line;
}

TEST(ConsoleSessionsTest, KeepsUserProcessesOnConsoleLines) {
  // The user name is filled below to the full field width, leaving no NUL terminator.
  utmpx longName = UtmpRecord(USER_PROCESS, "", ":1", 7, 3000);
  std::memset(longName.ut_user, 'a', sizeof longName.ut_user);  // fills the field without a NUL
  std::string bytes = UtmpBytes({UtmpRecord(USER_PROCESS, "alice", "console", 10, 2000),
                                 UtmpRecord(USER_PROCESS, "bob", "tty1"),
                                 UtmpRecord(LOGIN_PROCESS, "LOGIN", "console"),
                                 UtmpRecord(DEAD_PROCESS, "carol", ":0"),
                                 UtmpRecord(USER_PROCESS, "", ":0"),
                                 longName});
  // 100 bytes is less than one record, so the parser must ignore them.
  bytes.append(100, 'x');  // torn trailing record
  auto sessions = ConsoleSessionsFromRecords(bytes);
  // bob is on tty1, LOGIN is not a user process, carol's record is dead and one user is empty.
  // That leaves alice and the full-width name.
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].user, "alice");
  EXPECT_EQ(sessions[0].line, "console");
  EXPECT_EQ(sessions[0].pid, 10);
  EXPECT_EQ(sessions[0].loginTime, 2000);
  // The name is read to the field's full width, not past it.
  EXPECT_EQ(sessions[1].user, std::string(sizeof longName.ut_user, 'a'));
}

class ConsoleSessionsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place and returns null on failure.
    char pattern[] = "/tmp/cv-console-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // CORVANE_ROOT is set next, so every path in the test resolves under this folder. The
    // assertion on UtmpPath() relies on this.
    root_ = pattern;
    ::setenv("CORVANE_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("CORVANE_ROOT");
    // Removes the whole temporary tree, including any utmp file the test wrote.
    fs::RemoveTree(root_);
  }
  void WriteUtmp(const std::string& bytes) {
    // var/run may not exist yet, and the file is written atomically into it.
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
  // No file means no sessions, so there is no console user.
  EXPECT_FALSE(CopyConsoleUser().has_value());
}

TEST_F(ConsoleSessionsFileTest, UnreadableFileIsAnError) {
  // A folder where the file belongs is not a missing file. The read fails with EISDIR, not an
  // empty list.
  ASSERT_TRUE(fs::CreateDirectories(root_ + "/var/run/utmp"));  // a folder where the file belongs
  HVError error;
  EXPECT_FALSE(ConsoleSessions(&error).has_value());
  EXPECT_EQ(error.code(), EISDIR);
}

TEST_F(ConsoleSessionsFileTest, CurrentSessionIsTheLatestLogin) {
  // Login times 500, 900 and 700, so the console line's record at 900 is the latest.
  WriteUtmp(UtmpBytes({UtmpRecord(USER_PROCESS, "root", ":0", 1, 500),
                       UtmpRecord(USER_PROCESS, "nobody", "console", 2, 900),
                       UtmpRecord(USER_PROCESS, "daemon", ":1", 3, 700)}));
  auto sessions = ConsoleSessions();
  ASSERT_TRUE(sessions.has_value());
  EXPECT_EQ(sessions->size(), 3u);
  auto current = CopyConsoleUser();
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->name, "nobody");
}

// The console user is the latest login the password database knows; login and logout rewrite
// records in place, as login programs do.
TEST_F(ConsoleSessionsFileTest, ConsoleUserIsTheLatestKnownLogin) {
  // The test needs "nobody" in the password database for its uid and gid.
  auto nobody = UserByName("nobody");
  ASSERT_TRUE(nobody.has_value());
  EXPECT_FALSE(CopyConsoleUser().has_value());

  // The login at 900 is the latest, but its name is unknown, so root at 500 is chosen.
  WriteUtmp(UtmpBytes({UtmpRecord(USER_PROCESS, "root", ":0", 1, 500),
                       UtmpRecord(USER_PROCESS, "no-such-user-here", "console", 2, 900)}));
  EXPECT_EQ(CopyConsoleUser(), (ConsoleUser{"root", 0, 0}));

  // nobody at 800 is now the latest known login; the unknown user's 900 is still skipped.
  ASSERT_TRUE(testing::LogInConsoleSession("nobody", ":1", 800));
  EXPECT_EQ(CopyConsoleUser(), (ConsoleUser{"nobody", nobody->uid, nobody->gid}));
  // The login rewrites the :1 record, so the count stays at 3 and root at 950 becomes current.
  ASSERT_TRUE(testing::LogInConsoleSession("root", ":1", 950));  // the same line, taken over in place
  auto sessions = ConsoleSessions();
  ASSERT_TRUE(sessions.has_value());
  EXPECT_EQ(sessions->size(), 3u);
  EXPECT_EQ(CopyConsoleUser(), (ConsoleUser{"root", 0, 0}));

  // Logout removes the :1 record, leaving 2.
  ASSERT_TRUE(testing::LogOutConsoleSession(":1"));
  EXPECT_EQ(ConsoleSessions()->size(), 2u);
  HVError error;
  // A second logout on the same line finds no session and fails with ESRCH.
  EXPECT_FALSE(testing::LogOutConsoleSession(":1", &error));
  EXPECT_EQ(error.code(), ESRCH);
  // The helper refuses this login on tty1 and reports EINVAL.
  EXPECT_FALSE(testing::LogInConsoleSession("root", "tty1", -1, 0, &error));
  EXPECT_EQ(error.code(), EINVAL);
}

}  // namespace
}  // namespace cv::system
