/*
 * Tests ParseJob in three ways. One job that sets every key read checks each resulting field. Two
 * minimal jobs check how "Program" and "ProgramArguments" fill in for each other. A table of
 * malformed jobs must each fail with EINVAL and a message containing the offending key.
 */
#include "platform/launchd/job.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace cv::launchd {
namespace {

TEST(ParseJobTest, ReadsEveryHonouredKey) {
  // Both "Program" and "ProgramArguments" are given, so the program comes from "Program" and argv
  // stays as listed. "SomethingElse" checks that unknown keys are kept.
  Value job = Value::Dict({{"Label", "com.corvane.credentials"},
                           {"Program", "/Library/Corvane/Hub/Agent/cvcredentialsd"},
                           {"ProgramArguments", Value::List({"cvcredentialsd", "-v"})},
                           {"KeepAlive", true},
                           {"StandardOutPath", "/tmp/out.log"},
                           {"StandardErrorPath", "/tmp/err.log"},
                           {"UserName", "nobody"},
                           {"GroupName", "nogroup"},
                           {"WorkingDirectory", "/var"},
                           {"Umask", 077},
                           {"ExitTimeOut", 5},
                           {"EnvironmentVariables", Value::Dict({{"A", "1"}})},
                           {"MachServices", Value::Dict({{"com.corvane.agent-credentials",
                                                          Value::Dict({{"HideUntilCheckIn", true}})}})},
                           {"SomethingElse", "kept"}});
  HVError error;
  std::optional<JobSpec> definition = ParseJob(job, &error);
  ASSERT_TRUE(definition) << Describe(error);
  EXPECT_EQ(definition->label, "com.corvane.credentials");
  EXPECT_EQ(definition->program, "/Library/Corvane/Hub/Agent/cvcredentialsd");
  EXPECT_EQ(definition->arguments, (std::vector<std::string>{"cvcredentialsd", "-v"}));
  EXPECT_TRUE(definition->keepAlive);
  EXPECT_FALSE(definition->runAtLoad);
  EXPECT_TRUE(definition->runsWhenLoaded());
  EXPECT_EQ(definition->standardOutPath, "/tmp/out.log");
  EXPECT_EQ(definition->standardErrorPath, "/tmp/err.log");
  EXPECT_EQ(definition->userName, "nobody");
  EXPECT_EQ(definition->groupName, "nogroup");
  EXPECT_EQ(definition->workingDirectory, "/var");
  // 077 in octal is 63, within the 0 to 0777 range.
  EXPECT_EQ(definition->umask, mode_t(077));
  // The integer 5 is read as 5.0 seconds.
  EXPECT_EQ(definition->exitTimeout, 5.0);
  EXPECT_EQ(definition->environment, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));
  EXPECT_TRUE(definition->machServices.contains("com.corvane.agent-credentials"));
  // The stored dictionary equals the input entry for entry, including the unknown key.
  EXPECT_EQ(definition->dictionary, *job.dictionary());
}

TEST(ParseJobTest, ProgramAloneIsItsOwnArgumentVectorAndArgumentsAloneNameTheProgram) {
  std::optional<JobSpec> programOnly =
      ParseJob(Value::Dict({{"Label", "a"}, {"Program", "/bin/true"}, {"KeepAlive", false}}));
  ASSERT_TRUE(programOnly);
  EXPECT_EQ(programOnly->arguments, std::vector<std::string>{"/bin/true"});
  EXPECT_FALSE(programOnly->runsWhenLoaded());

  std::optional<JobSpec> argumentsOnly =
      ParseJob(Value::Dict({{"Label", "b"}, {"ProgramArguments", Value::List({"sleep", "1"})}, {"RunAtLoad", 1}}));
  ASSERT_TRUE(argumentsOnly);
  EXPECT_EQ(argumentsOnly->program, "sleep");
  EXPECT_TRUE(argumentsOnly->runsWhenLoaded());
}

// Each case is checked for refusal, for POSIX EINVAL and for a substring of the message.
TEST(ParseJobTest, RefusesMalformedJobsNamingTheKey) {
  const Value program = "/bin/true";
  const struct {
    Value job;
    std::string mentions;
  } cases[] = {
      {Value("not a dictionary"), "dictionary"},
      {Value::Dict({{"Program", program}}), "Label"},
      {Value::Dict({{"Label", ""}, {"Program", program}}), "Label"},
      {Value::Dict({{"Label", "x"}}), "Program"},
      {Value::Dict({{"Label", "x"}, {"Program", "relative/path"}}), "absolute"},
      {Value::Dict({{"Label", "x"}, {"ProgramArguments", Value::List()}}), "ProgramArguments"},
      {Value::Dict({{"Label", "x"}, {"ProgramArguments", Value::List({"/bin/true", 3})}}), "ProgramArguments"},
      {Value::Dict({{"Label", "x"}, {"Program", program}, {"KeepAlive", "yes"}}), "KeepAlive"},
      {Value::Dict({{"Label", "x"}, {"Program", program}, {"KeepAlive", Value::Dict({{"SuccessfulExit", false}})}}),
       "KeepAlive"},
      {Value::Dict({{"Label", "x"}, {"Program", program}, {"StandardOutPath", 1}}), "StandardOutPath"},
      {Value::Dict({{"Label", "x"}, {"Program", program}, {"EnvironmentVariables", Value::Dict({{"A", 1}})}}),
       "EnvironmentVariables"},
      {Value::Dict({{"Label", "x"}, {"Program", program}, {"MachServices", Value::List({"a"})}}), "MachServices"},
      {Value::Dict({{"Label", "x"}, {"Program", program}, {"Umask", 01000}}), "Umask"},
      {Value::Dict({{"Label", "x"}, {"Program", program}, {"ExitTimeOut", -1}}), "ExitTimeOut"},
  };
  // Describe(testCase.job) names the case that failed.
  for (const auto& testCase : cases) {
    HVError error;
    EXPECT_FALSE(ParseJob(testCase.job, &error)) << Describe(testCase.job);
    EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, EINVAL)) << Describe(error);
    // The substring check relies on the failure for the intended key being the first one recorded.
    EXPECT_NE(error.localizedDescription().find(testCase.mentions), std::string::npos) << Describe(error);
  }
}

}  // namespace
}  // namespace cv::launchd
