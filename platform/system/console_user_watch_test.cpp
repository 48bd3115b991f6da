#include "platform/system/console_user_watch.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utmpx.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "platform/fs/files.h"
#include "platform/runloop/run_loop.h"
#include "platform/system/passwd.h"
#include "platform/system/testing/console_session_writer.h"
#include "platform/testing/temporary_root.h"

namespace cv::system {
namespace {

using testing::LogInConsoleSession;
using testing::LogOutConsoleSession;
using testing::UtmpBytes;
using testing::UtmpRecord;
using testing::WriteUtmpFile;

constexpr double kPatience = 20;  // only bounds a hung test

std::optional<std::string> NameOf(const std::optional<ConsoleUser>& user) {
  return user ? std::optional(user->name) : std::nullopt;
}

// Bytes of events waiting on the process's inotify descriptors. inotify queues an event before the
// system call that caused it returns, so once this is 0 with the loop idle, every watch has read
// (and judged) what the test did.
size_t UnreadEventBytes() {
  size_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() != "anon_inode:inotify") continue;
    int pending = 0;
    if (::ioctl(std::stoi(entry.path().filename().string()), FIONREAD, &pending) == 0) total += pending;
  }
  return total;
}

class ConsoleUserWatchTest : public ::testing::Test {
 protected:
  // A scheduled watch that records what it is told in `seen`.
  std::unique_ptr<ConsoleUserWatch> Watch(std::vector<std::optional<ConsoleUser>>& seen) {
    HVError error;
    auto watch = ConsoleUserWatch::Create(
        "com.apple.dts.ConsoleUser", [&seen](const std::optional<ConsoleUser>& user) { seen.push_back(user); },
        &error);
    EXPECT_NE(watch, nullptr) << Describe(error);
    if (watch) {
      EXPECT_TRUE(watch->scheduleOn(RunLoop::Current(), &error)) << Describe(error);
    }
    return watch;
  }

  // Turns the loop until `seen` grows.
  static bool NextCallback(const std::vector<std::optional<ConsoleUser>>& seen) {
    const size_t before = seen.size();
    return RunLoop::Current().runUntil([&] { return seen.size() > before; }, kPatience);
  }
  // Turns the loop until the watches have read every event so far.
  static bool Drain() {
    return RunLoop::Current().runUntil([] { return UnreadEventBytes() == 0; }, kPatience);
  }

  cv::testing::TemporaryRoot root_{"cv-console-watch"};
};

// One callback per change of the console user, none for writes that leave it as it was.
TEST_F(ConsoleUserWatchTest, ReportsEachChangeOnce) {
  auto nobody = UserByName("nobody");
  ASSERT_TRUE(nobody.has_value());
  std::vector<std::optional<ConsoleUser>> seen;
  auto watch = Watch(seen);  // the root has no var/run yet
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(watch->consoleUser(), std::nullopt);

  const std::string utmp = root_("/var/run/utmp");
  struct Step {
    const char* what;
    std::function<void()> action;
    bool changes;
    std::optional<std::string> user;
  } steps[] = {
      {"file and folders created late", [] { ASSERT_TRUE(LogInConsoleSession("root", "console", 100)); }, true,
       "root"},
      {"another file in the folder", [&] { ASSERT_TRUE(fs::WriteFileAtomically(root_("/var/run/x.pid"), "1")); },
       false, {}},
      {"rewritten by rename, same user",
       [&] { ASSERT_TRUE(WriteUtmpFile(*fs::ReadTextFile(utmp))); }, false, {}},
      {"a terminal login",
       [&] {
         auto terminal = UtmpBytes({UtmpRecord(USER_PROCESS, "nobody", "tty1", 9, 150)});
         ASSERT_TRUE(WriteUtmpFile(*fs::ReadTextFile(utmp) + terminal));
       },
       false, {}},
      {"later console login in place", [] { ASSERT_TRUE(LogInConsoleSession("nobody", ":0", 200)); }, true,
       "nobody"},
      {"logout in place", [] { ASSERT_TRUE(LogOutConsoleSession(":0")); }, true, "root"},
      {"replaced by rename",
       [] { ASSERT_TRUE(WriteUtmpFile(UtmpBytes({UtmpRecord(USER_PROCESS, "nobody", "console", 3, 300)}))); }, true,
       "nobody"},
      {"truncated", [&] { ASSERT_EQ(::truncate(utmp.c_str(), 0), 0); }, true, std::nullopt},
      {"written again", [] { ASSERT_TRUE(LogInConsoleSession("root", ":1", 400)); }, true, "root"},
      {"removed", [&] { ASSERT_TRUE(fs::RemoveItem(utmp)); }, true, std::nullopt},
      {"folders removed", [&] { ASSERT_TRUE(fs::RemoveTree(root_("/var"))); }, false, {}},
      {"folders and file made again", [] { ASSERT_TRUE(LogInConsoleSession("nobody", "console", 500)); }, true,
       "nobody"},
  };
  size_t expected = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.action();
    ASSERT_TRUE(Drain());
    if (step.changes) ++expected;
    ASSERT_EQ(seen.size(), expected);
    if (!step.changes) continue;
    EXPECT_EQ(NameOf(seen.back()), step.user);
    EXPECT_EQ(watch->consoleUser(), seen.back());
  }
  EXPECT_EQ(seen.back(), (ConsoleUser{"nobody", nobody->uid, nobody->gid}));
}

// A watch invalidated from its own callback, or destroyed, calls nobody again; a third watch on the
// same file witnesses that the changes did happen.
TEST_F(ConsoleUserWatchTest, StoppedWatchCallsNoMore) {
  std::vector<std::optional<ConsoleUser>> witnessSeen, destroyedSeen, selfStoppedSeen;
  auto witness = Watch(witnessSeen);
  auto destroyed = Watch(destroyedSeen);
  std::unique_ptr<ConsoleUserWatch> selfStopped;
  HVError error;
  selfStopped = ConsoleUserWatch::Create(
      "self-stopping",
      [&](const std::optional<ConsoleUser>& user) {
        selfStoppedSeen.push_back(user);
        selfStopped->invalidate();
      },
      &error);
  ASSERT_NE(selfStopped, nullptr) << Describe(error);
  ASSERT_TRUE(selfStopped->scheduleOn(RunLoop::Current()));
  destroyed.reset();

  ASSERT_TRUE(LogInConsoleSession("root"));
  ASSERT_TRUE(RunLoop::Current().runUntil([&] { return !witnessSeen.empty() && !selfStoppedSeen.empty(); }, kPatience));
  EXPECT_FALSE(selfStopped->isValid());
  ASSERT_TRUE(LogOutConsoleSession());
  ASSERT_TRUE(NextCallback(witnessSeen));

  EXPECT_EQ(witnessSeen.size(), 2u);
  EXPECT_EQ(selfStoppedSeen.size(), 1u);
  EXPECT_TRUE(destroyedSeen.empty());
}

TEST_F(ConsoleUserWatchTest, CreationAndSchedulingErrors) {
  HVError error;
  EXPECT_EQ(ConsoleUserWatch::Create("empty", nullptr, &error), nullptr);
  EXPECT_EQ(error.code(), EINVAL);

  auto noop = [](const std::optional<ConsoleUser>&) {};
  auto watch = ConsoleUserWatch::Create("twice", noop);
  ASSERT_NE(watch, nullptr);
  EXPECT_TRUE(watch->scheduleOn(RunLoop::Current()));
  EXPECT_FALSE(watch->scheduleOn(RunLoop::Current(), &error));
  watch->invalidate();
  EXPECT_FALSE(watch->scheduleOn(RunLoop::Current()));

  ::setenv("CORVANE_ROOT", root_("/missing").c_str(), 1);  // TemporaryRoot restores it
  EXPECT_EQ(ConsoleUserWatch::Create("no root", noop, &error), nullptr);
  EXPECT_EQ(error.code(), ENOENT);
}

// Like the platform's store: a change between creation and scheduling is reported once the loop reads.
TEST_F(ConsoleUserWatchTest, ChangeBeforeSchedulingIsReported) {
  std::vector<std::optional<ConsoleUser>> seen;
  auto watch =
      ConsoleUserWatch::Create("late", [&seen](const std::optional<ConsoleUser>& user) { seen.push_back(user); });
  ASSERT_NE(watch, nullptr);
  ASSERT_TRUE(LogInConsoleSession("root"));
  ASSERT_TRUE(watch->scheduleOn(RunLoop::Current()));
  ASSERT_TRUE(NextCallback(seen));
  EXPECT_EQ(NameOf(seen.front()), "root");
}

}  // namespace
}  // namespace cv::system
