// The daemon, started for real in a temporary root and driven through the client library.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/core/format.h"
#include "platform/fs/files.h"
#include "platform/launchd/client.h"
#include "platform/launchd/launchd_harness.h"
#include "platform/serialization/property_list.h"

namespace cv::launchd {
namespace {

using testing::Daemon;
using testing::ProcessAlive;
using testing::TemporaryRoot;
using testing::WaitUntil;

// The uid and gid the tests use for nobody; the identity test expects "65534 65534 nobody".
constexpr uid_t kNobody = 65534;

class LaunchdTest : public ::testing::Test {
 protected:
  void StartDaemon() {
    HVError error;
    ASSERT_TRUE(daemon_.start(root_.path(), &error)) << Describe(error);
  }

  // A job running `script` with /bin/sh; `extra` adds or replaces keys.
  Dictionary ShellJob(const std::string& label, const std::string& script, const Value& extra = Value::Dict()) {
    // Keys in `extra` are written over the base ones, so `extra` can also replace Label or
    // ProgramArguments.
    Value job = Value::Dict({{"Label", label}, {"ProgramArguments", Value::List({"/bin/sh", "-c", script})}});
    for (const auto& [key, value] : *extra.dictionary()) job[key] = value;
    return *job.dictionary();
  }

  // nullopt means either that the label is unknown or that the job is loaded but has no running
  // process.
  std::optional<pid_t> RunningPID(const std::string& label) {
    std::optional<Dictionary> job = Get(label);
    if (!job || !job->contains("PID")) return std::nullopt;
    return pid_t(job->at("PID").integerValue());
  }

  // Polls, because a job can appear before its process has started. On timeout it records a
  // non-fatal failure and returns 0.
  pid_t WaitForPID(const std::string& label) {
    std::optional<pid_t> pid;
    EXPECT_TRUE(WaitUntil([&] { return (pid = RunningPID(label)).has_value(); })) << daemon_.log();
    return pid.value_or(0);
  }

  // Writes "stopped" to term.txt on SIGTERM; ready.txt says the trap is in place.
  std::string StopReportingScript() {
    // The trap is set before ready.txt is written, so once ready.txt exists a SIGTERM is sure to
    // produce term.txt. The loop keeps the shell itself in charge of the signal.
    return Format("trap 'echo stopped > %@; exit 0' TERM; echo ready > %@; while :; do sleep 0.05; done",
                  root_("/term.txt"), root_("/ready.txt"));
  }

  // A missing file reads as empty text.
  std::string ReadText(const std::string& path) { return fs::ReadTextFile(path).value_or(""); }

  bool WaitForText(const std::string& path, const std::string& expected) {
    return WaitUntil([&] { return ReadText(path) == expected; });
  }

  TemporaryRoot root_;
  Daemon daemon_;
};

TEST_F(LaunchdTest, SubmitStartsTheProgramInTheRootAndGetShowsItsPID) {
  StartDaemon();
  // exec makes sleep keep the shell's pid, so the $$ written to pid.txt equals the PID launchd
  // reports.
  const std::string script = Format("echo \"$CORVANE_ROOT\" > %@; echo $$ > %@; exec sleep 600", root_("/root.txt"),
                                    root_("/pid.txt"));
  HVError error;
  ASSERT_TRUE(Submit(ShellJob("com.test.sleeper", script, Value::Dict({{"RunAtLoad", true}})), &error)) << Describe(error);

  const pid_t pid = WaitForPID("com.test.sleeper");
  // Waits, because the PID can become visible before the script has written its file.
  ASSERT_TRUE(WaitForText(root_("/pid.txt"), Format("%d\n", pid))) << ReadText(root_("/pid.txt"));
  EXPECT_EQ(ReadText(root_("/root.txt")), root_.path() + "\n");
  EXPECT_TRUE(ProcessAlive(pid));
  std::optional<Dictionary> job = Get("com.test.sleeper");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->at("Label"), Value("com.test.sleeper"));
  EXPECT_TRUE(job->contains("ProgramArguments"));

  // A second job of the same label is refused the way launchd refuses it.
  EXPECT_FALSE(Submit(ShellJob("com.test.sleeper", "exit 0"), &error));
  // The refused duplicate must not disturb the running job with that label.
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, EEXIST)) << Describe(error);
  EXPECT_EQ(RunningPID("com.test.sleeper"), pid);

  // Without RunAtLoad or KeepAlive a job is loaded but idle.
  ASSERT_TRUE(Submit(ShellJob("com.test.idle", "exit 0"), &error)) << Describe(error);
  EXPECT_EQ(RunningPID("com.test.idle"), std::nullopt);
  std::optional<Array> jobs = List(&error);
  ASSERT_TRUE(jobs) << Describe(error);
  ASSERT_EQ(jobs->size(), 2u);
  // The test expects the idle job first and the running sleeper second, with its PID in the
  // listing.
  EXPECT_EQ((*jobs)[0].find("Label")->stringValue(), "com.test.idle");
  EXPECT_EQ((*jobs)[1].find("PID")->integerValue(), pid);
}

TEST_F(LaunchdTest, LoadsTheJobFilesOfBothLaunchDaemonsFoldersAtStart) {
  // An ASSERT inside this lambda only returns from the lambda, and the test goes on.
  auto writeJob = [&](const std::string& folder, const std::string& label, const std::string& script, mode_t mode) {
    const std::string path = root_(folder + "/" + label + ".plist");
    ASSERT_TRUE(fs::CreateDirectories(root_(folder)));
    ASSERT_TRUE(plist::WriteFile(path, Value(ShellJob(label, script, Value::Dict({{"RunAtLoad", true}})))));
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  writeJob("/System/Library/LaunchDaemons", "com.test.system", "exec sleep 600", 0644);
  writeJob("/Library/LaunchDaemons", "com.test.local", Format("echo ran > %@", root_("/local.txt")), 0644);
  // Anyone may edit a world-writable job file, so launchd must not run it.
  writeJob("/Library/LaunchDaemons", "com.test.dubious", Format("echo ran > %@", root_("/dubious.txt")), 0666);
  // A truncated plist must be reported by its file name without stopping the other files from
  // loading.
  ASSERT_TRUE(fs::WriteFileAtomically(root_("/Library/LaunchDaemons/broken.plist"), std::string_view("<plist><dict>")));

  StartDaemon();
  WaitForPID("com.test.system");
  EXPECT_TRUE(WaitForText(root_("/local.txt"), "ran\n")) << daemon_.log();
  HVError error;
  // The refused file never becomes a job, so Get fails with ESRCH and its script never runs.
  EXPECT_EQ(Get("com.test.dubious", &error), std::nullopt);
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, ESRCH));
  EXPECT_FALSE(fs::Exists(root_("/dubious.txt")));
  EXPECT_NE(daemon_.log().find("Dubious ownership"), std::string::npos);
  EXPECT_NE(daemon_.log().find("broken.plist"), std::string::npos);
}

TEST_F(LaunchdTest, KeepAliveJobIsStartedAgainAfterItIsKilled) {
  StartDaemon();
  // KeepAlive alone, without RunAtLoad, is enough for the job to start.
  ASSERT_TRUE(Submit(ShellJob("com.test.keepalive", "exec sleep 600", Value::Dict({{"KeepAlive", true}}))));
  const pid_t first = WaitForPID("com.test.keepalive");
  ASSERT_EQ(kill(first, SIGKILL), 0);

  std::optional<pid_t> second;
  // Waits for a PID that differs from the killed one, proving a restart and not just the old
  // entry.
  ASSERT_TRUE(WaitUntil([&] {
    second = RunningPID("com.test.keepalive");
    return second && *second != first;
  })) << daemon_.log();
  std::optional<Dictionary> job = Get("com.test.keepalive");
  ASSERT_TRUE(job && job->contains("LastExitStatus"));
  const int status = int(job->at("LastExitStatus").integerValue());
  // LastExitStatus holds the raw wait status, so the W macros decode it.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_F(LaunchdTest, RemoveStopsARunningJobAndReturnsOnceItIsGone) {
  StartDaemon();
  const std::string script = StopReportingScript();
  ASSERT_TRUE(Submit(ShellJob("com.test.stoppable", script, Value::Dict({{"KeepAlive", true}}))));
  const pid_t pid = WaitForPID("com.test.stoppable");
  ASSERT_TRUE(WaitForText(root_("/ready.txt"), "ready\n"));

  HVError error;
  ASSERT_TRUE(Remove("com.test.stoppable", &error)) << Describe(error);
  // Checked without waiting: Remove must return only after the job has exited and been reaped, and
  // KeepAlive must not start it again.
  EXPECT_FALSE(ProcessAlive(pid));  // already reaped: Remove waits for the exit
  EXPECT_EQ(ReadText(root_("/term.txt")), "stopped\n");
  EXPECT_EQ(Get("com.test.stoppable", &error), std::nullopt);
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, ESRCH));

  // An idle job goes at once.
  ASSERT_TRUE(Submit(ShellJob("com.test.idle", "exit 0")));
  EXPECT_TRUE(Remove("com.test.idle", &error)) << Describe(error);
  EXPECT_EQ(Get("com.test.idle"), std::nullopt);
}

TEST_F(LaunchdTest, RemoveKillsAJobThatIgnoresSIGTERMAndItsChildrenAfterTheExitTimeout) {
  StartDaemon();
  // The shell ignores SIGTERM and blocks in `wait` on a background sleep whose pid it records, so
  // only SIGKILL after the exit timeout can end it, and the sleep must go too.
  const std::string script = Format("trap '' TERM; sleep 600 & echo $! > %@; wait", root_("/child.txt"));
  ASSERT_TRUE(Submit(ShellJob("com.test.stubborn", script, Value::Dict({{"RunAtLoad", true}}))));
  const pid_t pid = WaitForPID("com.test.stubborn");
  ASSERT_TRUE(WaitUntil([&] { return !ReadText(root_("/child.txt")).empty(); }));
  const pid_t child = pid_t(std::stol(ReadText(root_("/child.txt"))));

  HVError error;
  ASSERT_TRUE(Remove("com.test.stubborn", &error)) << Describe(error);
  EXPECT_FALSE(ProcessAlive(pid));
  // Polled, because the child's death or reaping may lag behind Remove's return.
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(child); }));
  EXPECT_NE(daemon_.log().find("sending SIGKILL"), std::string::npos) << daemon_.log();
}

TEST_F(LaunchdTest, RemoveOfAnUnknownLabelFailsWithESRCHAndStopsNothing) {
  StartDaemon();
  ASSERT_TRUE(Submit(ShellJob("com.test.bystander", "exec sleep 600", Value::Dict({{"RunAtLoad", true}}))));
  const pid_t pid = WaitForPID("com.test.bystander");

  HVError error;
  EXPECT_FALSE(Remove("com.test.unknown", &error));
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, ESRCH)) << Describe(error);
  // The exact English text the client is expected to produce for ESRCH.
  EXPECT_EQ(error.localizedDescription(), "The operation couldn’t be completed. No such process");
  EXPECT_TRUE(ProcessAlive(pid));
  EXPECT_EQ(RunningPID("com.test.bystander"), pid);
}

TEST_F(LaunchdTest, StandardOutAndErrorPathsAreAppendedTo) {
  StartDaemon();
  // The existing line proves the file is appended to and not truncated.
  ASSERT_TRUE(fs::WriteFileAtomically(root_("/out.log"), std::string_view("earlier\n")));
  ASSERT_TRUE(Submit(ShellJob("com.test.talker", "echo out; echo err >&2",
                              Value::Dict({{"RunAtLoad", true},
                                           {"StandardOutPath", root_("/out.log")},
                                           {"StandardErrorPath", root_("/err.log")}}))));
  // LastExitStatus appears only once the short job has exited, so both logs are complete by then.
  ASSERT_TRUE(WaitUntil([&] {
    std::optional<Dictionary> job = Get("com.test.talker");
    return job && job->contains("LastExitStatus");
  }));
  EXPECT_EQ(ReadText(root_("/out.log")), "earlier\nout\n");
  EXPECT_EQ(ReadText(root_("/err.log")), "err\n");
  struct stat info {};
  ASSERT_EQ(stat(root_("/err.log").c_str(), &info), 0);
  // The file launchd created may have no permission bits beyond 0644.
  EXPECT_EQ(info.st_mode & 0777 & ~0644, 0u);
}

TEST_F(LaunchdTest, JobRunsAsItsUserWithThatUsersEnvironment) {
  StartDaemon();
  ASSERT_TRUE(Submit(ShellJob("com.test.nobody", "echo $(id -u) $(id -g) $USER",
                              Value::Dict({{"RunAtLoad", true},
                                           {"UserName", "nobody"},
                                           {"StandardOutPath", root_("/id.txt")}}))));
  EXPECT_TRUE(WaitForText(root_("/id.txt"), "65534 65534 nobody\n")) << ReadText(root_("/id.txt")) << daemon_.log();
}

TEST_F(LaunchdTest, AJobThatCannotStartIsLoadedWithExitStatus78) {
  StartDaemon();
  // A job given by Program with a path that does not exist. The checks follow with no waiting, so
  // Submit is expected to return with the failed start already recorded.
  ASSERT_TRUE(Submit(*Value::Dict({{"Label", "com.test.missing"}, {"Program", "/nonexistent/program"}, {"RunAtLoad", true}})
                          .dictionary()));
  std::optional<Dictionary> job = Get("com.test.missing");
  ASSERT_TRUE(job);
  EXPECT_FALSE(job->contains("PID"));
  // 78 << 8 is how a wait status encodes a normal exit with code 78.
  EXPECT_EQ(job->at("LastExitStatus").integerValue(), 78 << 8);
  EXPECT_NE(daemon_.log().find("/nonexistent/program"), std::string::npos);
}

TEST_F(LaunchdTest, UnprivilegedClientsMayReadJobsButNotChangeThem) {
  StartDaemon();
  ASSERT_TRUE(Submit(ShellJob("com.test.protected", "exec sleep 600", Value::Dict({{"RunAtLoad", true}}))));
  const pid_t pid = WaitForPID("com.test.protected");

  // The forked child drops to nobody and runs the client calls. Each failed check sets a bit in
  // its exit code: 1 submit, 2 remove, 4 disable, 8 read. Exit code 100 means it could not drop
  // privileges, which needs root.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // setgroups and setgid must come before setuid, since after setuid the process may no longer
    // change its groups.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    int failures = 0;
    HVError error;
    if (Submit(ShellJob("com.test.intruder", "exit 0", Value::Dict({{"RunAtLoad", true}})), &error) ||
        !error.is(kHVPOSIXErrorDomain, EPERM))
      failures |= 1;
    if (Remove("com.test.protected", &error) || !error.is(kHVPOSIXErrorDomain, EPERM)) failures |= 2;
    if (Disable("system/com.test.protected", &error) || !error.is(kHVPOSIXErrorDomain, EPERM)) failures |= 4;
    std::optional<Dictionary> job = Get("com.test.protected");
    if (!job || !job->contains("PID")) failures |= 8;
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bit mask): " << WEXITSTATUS(status);
  // The refused submission must have left nothing behind.
  EXPECT_EQ(Get("com.test.intruder"), std::nullopt);
  EXPECT_EQ(RunningPID("com.test.protected"), pid);
}

TEST_F(LaunchdTest, ADisabledJobStartsOnlyOnceEnabledAndTheSettingOutlivesTheDaemon) {
  StartDaemon();
  HVError error;
  // A label can be disabled before any job with that label exists.
  ASSERT_TRUE(Disable("system/com.test.switch", &error)) << Describe(error);
  ASSERT_TRUE(Submit(ShellJob("com.test.switch", "exec sleep 600", Value::Dict({{"RunAtLoad", true}}))));
  EXPECT_EQ(RunningPID("com.test.switch"), std::nullopt);

  // The setting is kept on disk: a new daemon loading the same job from a file keeps it off.
  daemon_.stop();
  ASSERT_TRUE(fs::CreateDirectories(root_("/Library/LaunchDaemons")));
  ASSERT_TRUE(plist::WriteFile(root_("/Library/LaunchDaemons/switch.plist"),
                               Value(ShellJob("com.test.switch", "exec sleep 600", Value::Dict({{"RunAtLoad", true}})))));
  StartDaemon();
  ASSERT_TRUE(Get("com.test.switch"));
  EXPECT_EQ(RunningPID("com.test.switch"), std::nullopt);

  ASSERT_TRUE(Enable("system/com.test.switch", &error)) << Describe(error);
  // Checked without waiting: Enable is expected to start the RunAtLoad job before it returns.
  EXPECT_TRUE(RunningPID("com.test.switch"));

  // Only "system/<label>" is accepted. Another domain, a missing label or a missing domain each
  // give EINVAL.
  for (const char* target : {"gui/501/com.test.switch", "system/", "com.test.switch"}) {
    EXPECT_FALSE(Enable(target, &error)) << target;
    EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, EINVAL)) << Describe(error);
  }
}

TEST_F(LaunchdTest, TerminatingTheDaemonStopsItsJobsWithSIGTERM) {
  StartDaemon();
  const std::string script = StopReportingScript();
  ASSERT_TRUE(Submit(ShellJob("com.test.job", script, Value::Dict({{"KeepAlive", true}}))));
  const pid_t pid = WaitForPID("com.test.job");
  ASSERT_TRUE(WaitForText(root_("/ready.txt"), "ready\n"));

  // stop returns the daemon's wait status, and a clean shutdown exits with 0.
  const int status = daemon_.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadText(root_("/term.txt")), "stopped\n") << daemon_.log();
  EXPECT_FALSE(ProcessAlive(pid));
  // The control socket is removed on shutdown.
  EXPECT_FALSE(fs::Exists(root_("/var/run/launchd.sock")));
}

TEST_F(LaunchdTest, ASecondDaemonForTheSameRootRefusesToStartAndLeavesTheFirstServing) {
  StartDaemon();
  // The second launchd inherits CORVANE_ROOT from TemporaryRoot, so it tries the same root and
  // socket. It must exit with 1 and log the reason to stdout, where Log prints.
  testing::ProgramResult second = testing::RunProgram({root_("/sbin/launchd")});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.standardOutput.find("Another launchd"), std::string::npos) << second.standardOutput;
  // The first daemon still answers.
  EXPECT_TRUE(List());
}

}  // namespace
}  // namespace cv::launchd
