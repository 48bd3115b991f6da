/*
 * Tests the uid-only identity of HVSystemUser, concurrent reads and writes of its properties, and
 * ConsoleUsers against hand-built login records. The fixture packs utmpx records into bytes_ and
 * writes them as var/run/utmp under a temporary root. ConsoleUsers is then expected to read its
 * sessions from that file.
 */
#include "foundation/system_user.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <utmpx.h>

#include <cstring>
#include <thread>

#include "platform/fs/files.h"
#include "platform/system/passwd.h"
#include "platform/testing/temporary_root.h"

namespace {

TEST(HVSystemUserTest, IdentityIsTheUid) {
  HVSystemUser alice(501, 20, "alice", "/Users/alice");
  HVSystemUser renamed(501, 80, "alice2", "/home/alice");
  HVSystemUser bob(502, 20, "bob", "/Users/bob");
  EXPECT_EQ(alice, renamed);
  EXPECT_EQ(std::hash<HVSystemUser>()(alice), std::hash<HVSystemUser>()(renamed));
  EXPECT_EQ(alice.hash(), 501u);
  EXPECT_FALSE(alice == bob);

  // alice and renamed share uid 501, so the three records collapse to two.
  HVSystemUserSet users{alice, renamed, bob};
  EXPECT_EQ(users.size(), 2u);

  HVSystemUser copy = bob;
  // Assignment copies every field, so copy ends with alice's gid 20 and name instead of bob's.
  copy = alice;
  EXPECT_EQ(copy.name(), "alice");
  EXPECT_EQ(copy.gid(), 20u);
  EXPECT_EQ(Describe(alice), "<HVSystemUser uid=501 gid=20 name=alice home=/Users/alice>");
}

TEST(HVSystemUserTest, PropertiesMayBeReadWhileAnotherThreadSetsThem) {
  HVSystemUser user(501, 20, "alice", "/Users/alice");
  std::thread writer([&user] {
    for (int i = 0; i < 2000; ++i) {
      // Alternating short and long strings forces reallocation, so an unguarded read would be
      // likely to see a half-written string.
      user.setName(i % 2 ? "alice" : "a-much-longer-name-that-needs-its-own-allocation");
      user.setHome(i % 2 ? "/Users/alice" : "/Users/a-much-longer-name-that-needs-its-own-allocation");
      user.setGid(static_cast<gid_t>(i));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    std::string name = user.name();
    EXPECT_TRUE(name == "alice" || name.starts_with("a-much-longer")) << name;
    // Copy construction while the writer runs; uid is never written, so it must stay 501.
    HVSystemUser snapshot(user);
    EXPECT_EQ(snapshot.uid(), 501u);
  }
  writer.join();
}

class ConsoleUsersTest : public ::testing::Test {
 protected:
  void Add(short type, const char* user, const char* line) {
    utmpx record {};
    record.ut_type = type;
    record.ut_pid = 1;
    // The copy is bounded by the field size; the short names used here leave room for the
    // terminator.
    std::strncpy(record.ut_user, user, sizeof record.ut_user);
    std::strncpy(record.ut_line, line, sizeof record.ut_line);
    // Records are appended raw and in order, forming the file's bytes.
    bytes_.append(reinterpret_cast<const char*>(&record), sizeof record);
  }
  void Write() {
    // The folder is created first. Calling Write with bytes_ empty produces an empty file.
    ASSERT_TRUE(cv::fs::CreateDirectories(root_ + "/var/run"));
    ASSERT_TRUE(cv::fs::WriteFileAtomically(root_ + "/var/run/utmp", std::string_view(bytes_)));
  }
  cv::testing::TemporaryRoot temporaryRoot_{"cv-console-users"};
  const std::string root_ = temporaryRoot_.path();
  std::string bytes_;
};

TEST_F(ConsoleUsersTest, UsersAtTheConsoleFromTheLoginRecords) {
  // Expected outcome: root on console and nobody on ":0" are kept. tty1 is not a console line, the
  // unknown name is skipped, the DEAD_PROCESS record is ignored, and root on ":2" collapses into
  // the first root record, leaving 2 users.
  Add(USER_PROCESS, "root", "console");
  Add(USER_PROCESS, "nobody", ":0");
  Add(USER_PROCESS, "daemon", "tty1");            // not a console line
  Add(USER_PROCESS, "no-such-user-cv", ":1");     // unknown to the password database
  Add(DEAD_PROCESS, "bin", "console");            // logged out
  Add(USER_PROCESS, "root", ":2");                // same uid again
  Write();

  auto nobody = cv::system::UserByName("nobody");
  ASSERT_TRUE(nobody.has_value());
  HVSystemUserSet users = ConsoleUsers();
  ASSERT_EQ(users.size(), 2u);
  // The probe only needs the uid, because equality and hashing use nothing else; the other fields
  // are placeholders.
  auto root = users.find(HVSystemUser(0, 0, "", ""));
  ASSERT_NE(root, users.end());
  EXPECT_EQ(root->name(), "root");
  // Expects the password database to give root's home as /root.
  EXPECT_EQ(root->home(), "/root");
  auto found = users.find(HVSystemUser(nobody->uid, 0, "", ""));
  ASSERT_NE(found, users.end());
  EXPECT_EQ(found->name(), "nobody");
  EXPECT_EQ(found->gid(), nobody->gid);
  EXPECT_EQ(found->home(), nobody->home);
}

TEST_F(ConsoleUsersTest, NoLoginRecordsMeansNobody) {
  // The first call runs before any login file exists; the second runs with an empty one.
  EXPECT_TRUE(ConsoleUsers().empty());
  Write();  // an empty file
  EXPECT_TRUE(ConsoleUsers().empty());
}

}  // namespace
