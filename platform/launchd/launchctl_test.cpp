/*
 * Runs the built launchctl as a separate program. One part runs "asuser" as uid 65534 and checks
 * identity, environment, PATH search and exit-status passthrough. Another covers the refusals with
 * their statuses and messages. The last drives a daemon started in a temporary root through load
 * -w, list, print, remove, enable, unload and an unknown command.
 */
#include <pwd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/core/format.h"
#include "platform/launchd/client.h"
#include "platform/launchd/launchd_harness.h"
#include "platform/serialization/property_list.h"

namespace cv::launchd {
namespace {

using testing::BuiltLaunchctl;
using testing::RunProgram;

// uid 65534; the first test requires the system to have a passwd entry for it.
constexpr uid_t kNobody = 65534;

TEST(LaunchctlAsUserTest, RunsTheProgramAsThatUserAndPassesItsStatusOn) {
  const passwd* nobody = getpwuid(kNobody);
  ASSERT_NE(nobody, nullptr);
  const std::string uid = std::to_string(kNobody);
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string output;
  } cases[] = {
      {{"/usr/bin/id", "-u"}, 0, "65534\n"},
      {{"/bin/sh", "-c", "echo $(id -g) $(id -G) $USER $LOGNAME $HOME"},
       0,
       Format("%d %d %s %s %s\n", nobody->pw_gid, nobody->pw_gid, nobody->pw_name, nobody->pw_name, nobody->pw_dir)},
      {{"/bin/sh", "-c", "exit 7"}, 7, ""},
      {{"id", "-un"}, 0, Format("%s\n", nobody->pw_name)},  // PATH search, as execvp
  };
  for (const auto& testCase : cases) {
    std::vector<std::string> command{BuiltLaunchctl(), "asuser", uid};
    command.insert(command.end(), testCase.arguments.begin(), testCase.arguments.end());
    testing::ProgramResult result = RunProgram(command);
    // back() is the last argument, used only to label a failing case.
    EXPECT_EQ(result.status, testCase.status) << testCase.arguments.back() << ": " << result.standardError;
    EXPECT_EQ(result.standardOutput, testCase.output) << testCase.arguments.back();
  }
}

TEST(LaunchctlAsUserTest, RefusesBadUsersAndProgramsWithAMessage) {
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string mentions;
  } cases[] = {
      {{"asuser", "4000000000", "/usr/bin/id"}, EINVAL, "no user with uid"},
      {{"asuser", "-1", "/usr/bin/id"}, 64, "not a user id"},
      {{"asuser", "65534", "/nonexistent/program"}, ENOENT, "/nonexistent/program"},
      {{"asuser", "65534"}, 64, "usage"},
  };
  for (const auto& testCase : cases) {
    std::vector<std::string> command{BuiltLaunchctl()};
    command.insert(command.end(), testCase.arguments.begin(), testCase.arguments.end());
    testing::ProgramResult result = RunProgram(command);
    EXPECT_EQ(result.status, testCase.status) << testCase.arguments.back() << ": " << result.standardError;
    EXPECT_NE(result.standardError.find(testCase.mentions), std::string::npos) << result.standardError;
  }
}

TEST(LaunchctlTest, CommandsReachTheDaemonOfTheRoot) {
  testing::TemporaryRoot root;
  testing::Daemon daemon;
  HVError error;
  // The daemon is started on the temporary root, and the launchctl path below is taken from inside
  // that root.
  ASSERT_TRUE(daemon.start(root.path(), &error)) << Describe(error);
  const std::string launchctl = root("/bin/launchctl");

  // load -w enables the job first, so even a job disabled before starts.
  ASSERT_TRUE(Disable("system/com.test.loaded"));
  const std::string jobFile = root("/com.test.loaded.plist");
  ASSERT_TRUE(plist::WriteFile(jobFile, Value::Dict({{"Label", "com.test.loaded"},
                                                     {"ProgramArguments", Value::List({"/bin/sleep", "600"})},
                                                     {"RunAtLoad", true}})));
  testing::ProgramResult load = RunProgram({launchctl, "load", "-w", jobFile});
  ASSERT_EQ(load.status, 0) << load.standardError;
  std::optional<Dictionary> job = Get("com.test.loaded");
  // RunAtLoad makes the daemon start the job on load, so a "PID" must be present.
  ASSERT_TRUE(job && job->contains("PID")) << daemon.log();
  const std::string pid = std::to_string(job->at("PID").integerValue());

  testing::ProgramResult list = RunProgram({launchctl, "list"});
  EXPECT_EQ(list.status, 0) << list.standardError;
  // Exact output: the status column is 0 because the running job has no "LastExitStatus" yet.
  EXPECT_EQ(list.standardOutput, "PID\tStatus\tLabel\n" + pid + "\t0\tcom.test.loaded\n");

  testing::ProgramResult print = RunProgram({launchctl, "print", "system/com.test.loaded"});
  EXPECT_EQ(print.status, 0) << print.standardError;
  EXPECT_NE(print.standardOutput.find("PID = " + pid), std::string::npos) << print.standardOutput;
  EXPECT_NE(print.standardOutput.find("state = running"), std::string::npos) << print.standardOutput;

  testing::ProgramResult missing = RunProgram({launchctl, "remove", "com.test.unknown"});
  // Failed passes ESRCH on as the exit status, and its strerror text appears on stderr.
  EXPECT_EQ(missing.status, ESRCH);
  EXPECT_NE(missing.standardError.find("No such process"), std::string::npos) << missing.standardError;

  // Enabling a label that was never loaded still succeeds.
  EXPECT_EQ(RunProgram({launchctl, "enable", "system/com.test.other"}).status, 0);
  EXPECT_EQ(RunProgram({launchctl, "unload", jobFile}).status, 0);
  EXPECT_EQ(Get("com.test.loaded"), std::nullopt);
  // An unknown command ends with the usage status 64.
  EXPECT_EQ(RunProgram({launchctl, "frobnicate"}).status, 64);
}

}  // namespace
}  // namespace cv::launchd
