// Launch jobs submitted to, read from and removed from a real launchd in a temporary root.
#include "foundation/launch_job.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/core/format.h"
#include "platform/fs/files.h"
#include "platform/launchd/client.h"
#include "platform/launchd/launchd_harness.h"

namespace {

using cv::launchd::testing::Daemon;
using cv::launchd::testing::ProcessAlive;
using cv::launchd::testing::TemporaryRoot;
using cv::launchd::testing::WaitUntil;

// The user and group id the forked child switches to, so that it submits without root's rights.
constexpr uid_t kNobody = 65534;

// A job with only a label and a program; its dictionary is Label, Program and a false KeepAlive.
HVLaunchJob BareJob(const std::string& label, const std::string& program) {
  HVLaunchJob job;
  job.setLabel(label);
  job.setProgram(program);
  return job;
}

TEST(LaunchJobDictionaryTest, HoldsExactlyTheKeysOfTheSetProperties) {
  const cv::Dictionary serviceOptions = {{"ResetAtClose", false}, {"HideUntilCheckIn", true}};
  HVLaunchJob credentials = BareJob("com.corvane.credentials", "/Library/Corvane/Hub/Agent/cvcredentialsd");
  credentials.setKeepAlive(true);
  credentials.setStandardOutPath("/Library/Logs/Corvane/agent/com.corvane.credentials.log");
  credentials.setStandardErrorPath("/Library/Logs/Corvane/agent/com.corvane.credentials.log");
  credentials.setMachServices(cv::Dictionary{{"com.corvane.agent-credentials", serviceOptions},
                                             {"com.corvane.agent-credentials-internal", serviceOptions}});
  HVLaunchJob withArguments = BareJob("com.test.arguments", "/bin/sh");
  withArguments.setProgramArguments(std::vector<std::string>{"/bin/sh", "-c", "exit 0"});

  struct Case {
    const char* name;
    HVLaunchJob job;
    cv::Dictionary expected;
  };
  // Each case pairs a job with its complete expected dictionary. The "nothing set" case shows that
  // even an empty job yields KeepAlive.
  const Case cases[] = {
      {"bare", BareJob("com.test.bare", "/bin/true"),
       {{"Label", "com.test.bare"}, {"Program", "/bin/true"}, {"KeepAlive", false}}},
      {"arguments", withArguments,
       {{"Label", "com.test.arguments"},
        {"Program", "/bin/sh"},
        {"ProgramArguments", cv::Value::List({"/bin/sh", "-c", "exit 0"})},
        {"KeepAlive", false}}},
      {"credentials daemon", credentials,
       {{"Label", "com.corvane.credentials"},
        {"Program", "/Library/Corvane/Hub/Agent/cvcredentialsd"},
        {"KeepAlive", true},
        {"StandardOutPath", "/Library/Logs/Corvane/agent/com.corvane.credentials.log"},
        {"StandardErrorPath", "/Library/Logs/Corvane/agent/com.corvane.credentials.log"},
        {"MachServices", cv::Dictionary{{"com.corvane.agent-credentials", serviceOptions},
                                        {"com.corvane.agent-credentials-internal", serviceOptions}}}}},
      {"nothing set", HVLaunchJob(), {{"KeepAlive", false}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cv::Value(c.job.dictionary()), cv::Value(c.expected)) << c.name;
    // The type of KeepAlive is checked on its own, apart from the whole-dictionary comparison
    // above.
    EXPECT_TRUE(c.job.dictionary().at("KeepAlive").isBool()) << c.name;
  }
}

class LaunchJobTest : public ::testing::Test {
 protected:
  void StartDaemon(double exitTimeout = 1.0) {
    Daemon::Options options;
    options.exitTimeout = exitTimeout;
    HVError error;
    // An ASSERT inside this helper ends only the helper, so a calling test carries on after a
    // failed start.
    ASSERT_TRUE(daemon_.start(root_.path(), options, &error)) << Describe(error);
  }

  // argv[0] repeats the program path. KeepAlive is true, which the submit test reads back from the
  // loaded job.
  HVLaunchJob ShellJob(const std::string& label, const std::string& script) {
    HVLaunchJob job = BareJob(label, "/bin/sh");
    job.setProgramArguments(std::vector<std::string>{"/bin/sh", "-c", script});
    job.setKeepAlive(true);
    return job;
  }

  // Polls get() until the loaded job shows a PID. On timeout the failure prints the daemon log and
  // 0 is returned.
  pid_t WaitForPID(const std::string& label) {
    pid_t pid = 0;
    EXPECT_TRUE(WaitUntil([&] {
      auto job = HVLaunchJob::get(label);
      if (!job || !job->contains("PID")) return false;
      pid = pid_t(job->at("PID").integerValue());
      return true;
    })) << daemon_.log();
    return pid;
  }

  bool WaitForFile(const std::string& path) {
    return WaitUntil([&] { return cv::fs::Exists(path); });
  }

  TemporaryRoot root_;
  Daemon daemon_;
};

TEST_F(LaunchJobTest, SubmitEnablesTheJobAndStartsItsProgram) {
  StartDaemon();
  // Disabled once by an administrator: submitting alone would load it and never start it.
  ASSERT_TRUE(cv::launchd::Disable("system/com.test.submitted"));
  // The shell writes its own pid and then exec keeps that pid for sleep, so the file must match
  // the PID launchd reports.
  const std::string script = cv::Format("echo $$ > %@; exec sleep 600", root_("/pid.txt"));
  HVError error;
  ASSERT_TRUE(HVLaunchJob::submit(ShellJob("com.test.submitted", script), &error)) << Describe(error);

  const pid_t pid = WaitForPID("com.test.submitted");
  // echo ends its output with a newline, hence "%d\n"; value_or("") covers the file not existing
  // yet.
  EXPECT_TRUE(WaitUntil([&] { return cv::fs::ReadTextFile(root_("/pid.txt")).value_or("") == cv::Format("%d\n", pid); }));
  EXPECT_TRUE(ProcessAlive(pid));
  // The log line proves that submit ran the enable step, since an administrator had disabled the
  // label.
  EXPECT_NE(daemon_.log().find("Enabled com.test.submitted"), std::string::npos) << daemon_.log();
  auto job = HVLaunchJob::get("com.test.submitted");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->at("KeepAlive"), cv::Value(true));

  // A label that is already loaded is the platform's refusal.
  EXPECT_FALSE(HVLaunchJob::submit(ShellJob("com.test.submitted", "exit 0"), &error));
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, EEXIST)) << Describe(error);
  // A job with no label fails with EINVAL before launchctl runs.
  EXPECT_FALSE(HVLaunchJob::submit(HVLaunchJob(), &error));
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, EINVAL)) << Describe(error);

  // After a successful remove the job is no longer listed right away, while the death of the
  // process is only awaited.
  ASSERT_TRUE(HVLaunchJob::remove("com.test.submitted", &error)) << Describe(error);
  EXPECT_FALSE(HVLaunchJob::get("com.test.submitted"));
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(pid); }));
}

TEST_F(LaunchJobTest, RemovingAnUnknownLabelReportsThePlatformsError) {
  StartDaemon();
  HVError error;
  EXPECT_FALSE(HVLaunchJob::remove("com.test.never-loaded", &error));
  // ESRCH for a label launchd never loaded is the platform's error passed through as it is.
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, ESRCH)) << Describe(error);
  EXPECT_FALSE(HVLaunchJob::get("com.test.never-loaded"));
}

TEST_F(LaunchJobTest, ADaemonThatIgnoresTheStopRequestIsKilledAfterTheWait) {
  // launchd itself would wait a minute before its own SIGKILL.
  StartDaemon(60);
  const std::string script =
      cv::Format("trap '' TERM; echo ready > %@; while :; do sleep 0.1; done", root_("/ready.txt"));
  HVError error;
  ASSERT_TRUE(HVLaunchJob::submit(ShellJob("com.test.stubborn", script), &error)) << Describe(error);
  const pid_t pid = WaitForPID("com.test.stubborn");
  ASSERT_TRUE(WaitForFile(root_("/ready.txt")));

  // A wait of 0.5 s runs out long before launchd's 60 s, so remove kills the process itself and
  // still reports success.
  EXPECT_TRUE(HVLaunchJob::remove("com.test.stubborn", &error, 0.5)) << Describe(error);
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(pid); }));
  // With its process gone launchd finishes the removal, and the keep-alive job stays gone.
  EXPECT_TRUE(WaitUntil([&] { return !HVLaunchJob::get("com.test.stubborn"); })) << daemon_.log();
}

TEST_F(LaunchJobTest, SubmitByAnotherUserIsRefusedByTheAuthorization) {
  StartDaemon();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child reports through a pipe, because its gtest expectations would not reach the parent
  // process.
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string report = "could not drop privileges";
    // setgid comes first because, once setuid has dropped root, the process can no longer change
    // its group.
    if (setgid(kNobody) == 0 && setuid(kNobody) == 0) {
      HVError error;
      const bool submitted = HVLaunchJob::submit(BareJob("com.test.refused", "/bin/true"), &error);
      // Success, domain, code and description are packed into one string separated by "|", for the
      // parent to compare as a whole.
      report = cv::Format("%d|%@|%ld|%@", submitted, error.domain(), error.code(), error.localizedDescription());
    }
    (void)!write(fds[1], report.data(), report.size());
    // _exit skips the atexit handlers and stdio flushes of the forked copy of the test process.
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buffer[512];
  // Reads until end of file, which comes once the child exits, because the parent has closed its
  // own write end.
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, size_t(got));
  close(fds[0]);
  waitpid(child, nullptr, 0);

  // The expected code and message are the authorization status, which submit reports in the POSIX
  // domain.
  EXPECT_EQ(report, cv::Format("0|%@|-60007|The authorization was denied since no user interaction was possible.",
                               kHVPOSIXErrorDomain));
  // The refused label must not be loaded.
  EXPECT_FALSE(HVLaunchJob::get("com.test.refused"));
  // Refused before launchctl ran.
  EXPECT_EQ(daemon_.log().find("com.test.refused"), std::string::npos) << daemon_.log();
}

}  // namespace
