/*
 * Tests the process functions against real children. RunTask is driven through /bin/sh to check
 * output capture, exit and signal statuses, argument passing, launch failures and what the child
 * inherits. ProcessTableTest spawns a copy of /bin/sleep under a temporary root as sbin/launchd,
 * so the process-table functions have a known process to find, and kills and reaps it in TearDown.
 * OpenApplicationTest writes a shell script as bin/launchctl under the temporary root that records
 * its arguments or fails. Its expectations show RootPath resolving under that root.
 */
#include "foundation/processes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/fs/files.h"
#include "platform/testing/temporary_root.h"

// posix_spawn needs this to pass the test process's environment on to the child.
extern char** environ;

namespace {

// Gives each test a fresh temporary root. root_ is initialised from temporaryRoot_, so
// temporaryRoot_ must stay declared first.
class TemporaryRoot : public ::testing::Test {
 protected:
  void WriteScript(const std::string& relativePath, const std::string& body) {
    std::string path = root_ + relativePath;
    // Creates the script's parent folder first. rfind('/') splits off the file name, so root +
    // "/bin/launchctl" gives root + "/bin".
    ASSERT_TRUE(cv::fs::CreateDirectories(path.substr(0, path.rfind('/'))));
    // The shebang line is prepended, and mode 0755 lets the script be launched directly as a
    // program.
    ASSERT_TRUE(cv::fs::WriteFileAtomically(path, std::string_view("#!/bin/sh\n" + body), 0755));
  }
  cv::testing::TemporaryRoot temporaryRoot_{"cv-processes"};
  const std::string root_ = temporaryRoot_.path();
};

// Runs a script via sh -c, the form most RunTask tests use.
int Shell(const std::string& script, std::string* out = nullptr, std::string* err = nullptr, HVError* error = nullptr) {
  return RunTask("/bin/sh", {"-c", script}, out, err, error);
}

TEST(RunTaskTest, DrainsAChattyChildOnBothPipes) {
  // 3 MB to standard error before anything to standard output: reading the pipes one after the
  // other would leave the child blocked on a full pipe.
  std::string out, err;
  // tr turns the zero bytes into 'e' and 'o', so each pipe's content can be counted, and exit 3
  // checks that the status survives the draining.
  int status = Shell("head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 3000000 /dev/zero | tr '\\0' o; exit 3",
                     &out, &err);
  EXPECT_EQ(status, 3);
  ASSERT_EQ(out.size(), 3000000u);
  ASSERT_EQ(err.size(), 3000000u);
  EXPECT_EQ(std::count(out.begin(), out.end(), 'o'), 3000000);
  EXPECT_EQ(std::count(err.begin(), err.end(), 'e'), 3000000);
}

TEST(RunTaskTest, ExitStatusesAndSignals) {
  // The kill cases follow the 128 + signal rule; for example, SIGTERM (15) gives 143.
  struct Case {
    const char* script;
    int status;
  } cases[] = {
      {"exit 0", 0},           {"exit 7", 7},          {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM}, {"kill -KILL $$", 128 + SIGKILL}, {"kill -SEGV $$", 128 + SIGSEGV},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(Shell(c.script, &out), c.status) << c.script;
  }
}

TEST(RunTaskTest, TextsAndArgumentsArriveIntact) {
  std::string out, err;
  // The "sh" after the script becomes $0, so "$@" holds just the three arguments. The empty one
  // shows up as "||", and "c*" arrives unglobbed.
  EXPECT_EQ(RunTask("/bin/sh", {"-c", "printf '%s|' \"$@\"; printf 'ünï\\n' >&2", "sh", "a b", "", "c*"}, &out, &err), 0);
  EXPECT_EQ(out, "a b||c*|");
  EXPECT_EQ(err, "ünï\n");
}

TEST(RunTaskTest, WithoutPipesTheChildUsesOurOutput) {
  HVError error;
  // A child that ran and exited non-zero sets no error, so the domain stays empty.
  EXPECT_EQ(RunTask("/bin/sh", {"-c", "exit 5"}, nullptr, nullptr, &error), 5);
  EXPECT_TRUE(error.domain().empty());
  std::string err;
  // Only standard error is captured here; standard output stays inherited from the test.
  EXPECT_EQ(RunTask("/bin/sh", {"-c", "echo to-error >&2"}, nullptr, &err), 0);
  EXPECT_EQ(err, "to-error\n");
}

TEST(RunTaskTest, LaunchFailures) {
  // Each path fails before any child runs, and the underlying code tells the cases apart. A
  // relative or empty path counts as EINVAL.
  struct Case {
    std::string path;
    int reason;
  } cases[] = {
      {"/nonexistent/program", ENOENT},
      {"/tmp", EACCES},         // a folder
      {"relative/tool", EINVAL},
      {"", EINVAL},
  };
  for (const auto& c : cases) {
    HVError error;
    std::string out = "untouched";
    EXPECT_EQ(RunTask(c.path, {}, &out, nullptr, &error), -1) << c.path;
    EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, 22)) << Describe(error);
    ASSERT_NE(error.underlyingError(), nullptr) << c.path;
    EXPECT_EQ(error.underlyingError()->code(), c.reason) << c.path;
    // The out-parameter keeps its old text when nothing was launched.
    EXPECT_EQ(out, "untouched");
  }
}

TEST(RunTaskTest, ChildStartsCleanOfOurDescriptorsAndSignalState) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 3);
  std::string out;
  // /proc/$$/fd lists the shell's open descriptors. Finding the test's descriptor number there
  // means it was inherited.
  EXPECT_EQ(Shell("[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && echo leaked || echo clean", &out), 0);
  EXPECT_EQ(out, "clean\n");
  ::close(leaked);

  // A daemon that ignores SIGINT must not hand that on: a shell cannot undo an inherited ignore.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &previous);
  int status = Shell("kill -INT $$; exit 0", &out);
  ::sigaction(SIGINT, &previous, nullptr);
  // Under an inherited SIG_IGN the kill would do nothing and the script would exit 0, so 128 +
  // SIGINT shows the child got the default action.
  EXPECT_EQ(status, 128 + SIGINT);
}

TEST(RunTaskTest, AGrandchildHoldingThePipeDoesNotHoldUsUp) {
  // Adopt orphans so the background sleeper can be reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::string out;
  // The background sleep keeps a copy of the pipe open for 60 seconds. The test finishes promptly
  // only if RunTask returns when sh exits, not when every copy of the pipe closes.
  EXPECT_EQ(Shell("sleep 60 & echo $!", &out), 0);
  pid_t sleeper = std::atoi(out.c_str());
  ASSERT_GT(sleeper, 0) << out;
  ::kill(sleeper, SIGKILL);
  int status = 0;
  // Subreaper status made the orphaned sleeper a child of the test, so waitpid can collect it
  // after the kill.
  EXPECT_EQ(::waitpid(sleeper, &status, 0), sleeper);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

class ProcessTableTest : public TemporaryRoot {
 protected:
  void SetUp() override {
    TemporaryRoot::SetUp();
    executable_ = root_ + "/sbin/launchd";
    ASSERT_TRUE(cv::fs::CreateDirectories(root_ + "/sbin"));
    // The copy is named launchd so that LaunchdPID, which looks up RootPath("/sbin/launchd"),
    // finds this child.
    std::filesystem::copy_file("/bin/sleep", executable_);
    // argv[0] is the copy's path, and 60 seconds keeps the child alive for the whole test.
    char* argv[] = {executable_.data(), const_cast<char*>("60"), nullptr};
    ASSERT_EQ(::posix_spawn(&child_, executable_.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  void TearDown() override {
    // child_ stays -1 when SetUp stopped before spawning, so nothing is killed then.
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    TemporaryRoot::TearDown();
  }
  std::string executable_;
  pid_t child_ = -1;
};

TEST_F(ProcessTableTest, FindsAChildByItsExecutable) {
  EXPECT_EQ(PathForPID(child_), executable_);
  // The test process's own path is compared with what the kernel reports through /proc/self/exe.
  EXPECT_EQ(PathForPID(getpid()), std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_FALSE(PathForPID(-1).has_value());

  EXPECT_EQ(PIDForPath(executable_), child_);
  EXPECT_EQ(PIDForPath(root_ + "/sbin/laun"), child_);  // a prefix of the path
  EXPECT_EQ(LaunchdPID(), child_);
  EXPECT_EQ(InstallerDaemonPID(), -1);
  // A path longer than the executable's is no prefix of it, so nothing matches.
  EXPECT_EQ(PIDForPath(root_ + "/sbin/launchd-other"), -1);
  EXPECT_EQ(PIDForPath(""), -1);

  // Through a symbolic link to the folder: the kernel reports the resolved path.
  ASSERT_EQ(::symlink((root_ + "/sbin").c_str(), (root_ + "/alias").c_str()), 0);
  // The literal path fails the prefix test; only its resolved form matches.
  EXPECT_EQ(PIDForPath(root_ + "/alias/launchd"), child_);
}

TEST_F(ProcessTableTest, EnumerationSeesTheChildAndStopsWhenAsked) {
  bool seen = false;
  pid_t previous = 0;
  bool ascending = true;
  EXPECT_EQ(EnumerateProcesses([&](pid_t pid, const std::string& path) {
              // Tracks the ascending pid order that the header promises, across the whole
              // enumeration.
              ascending = ascending && pid > previous;
              previous = pid;
              if (pid == child_) seen = path == executable_;
              return false;
            }),
            0);
  EXPECT_TRUE(seen);
  EXPECT_TRUE(ascending);

  int calls = 0;
  // Returning true on the second call must stop the walk, so exactly two calls happen.
  EXPECT_EQ(EnumerateProcesses([&](pid_t, const std::string&) { return ++calls == 2; }), 0);
  EXPECT_EQ(calls, 2);
}

TEST_F(ProcessTableTest, ADeletedExecutableKeepsItsPath) {
  ASSERT_EQ(::unlink(executable_.c_str()), 0);  // as a self-update replacing the binary would
  // The path is still reported unchanged after the file is gone, and the prefix lookup still finds
  // the child.
  EXPECT_EQ(PathForPID(child_), executable_);
  EXPECT_EQ(LaunchdPID(), child_);
}

class OpenApplicationTest : public TemporaryRoot {};

TEST_F(OpenApplicationTest, RunsLaunchctlAsUserWithExactArguments) {
  // The script writes each argument on its own line into a file under the root, so the exact
  // argument vector can be compared.
  WriteScript("/bin/launchctl", "printf '%s\\n' \"$@\" > \"$CORVANE_ROOT/arguments\"\n");
  struct Case {
    std::vector<std::string> arguments;
    std::string expectedTail;
  } cases[] = {
      {{}, ""},
      {{"-bootstrap"}, "--args\n-bootstrap\n"},
      {{"a b", ""}, "--args\na b\n\n"},
  };
  for (const auto& c : cases) {
    HVError error;
    ASSERT_TRUE(OpenApplicationAsUser("/Apps/CorvaneHub.app", 501, c.arguments, &error)) << Describe(error);
    auto recorded = cv::fs::ReadTextFile(root_ + "/arguments");
    ASSERT_TRUE(recorded.has_value());
    // The expected order is asuser, the uid, the open tool under the root and the app path, then
    // --args and the extra arguments. An empty argument shows up as an empty line.
    EXPECT_EQ(*recorded, "asuser\n501\n" + root_ + "/usr/bin/open\n/Apps/CorvaneHub.app\n" + c.expectedTail);
  }
}

TEST_F(OpenApplicationTest, FailureCarriesTheToolsOutput) {
  WriteScript("/bin/launchctl", "echo 'no session'; echo 'asuser: failed' >&2; exit 3\n");
  HVError error;
  EXPECT_FALSE(OpenApplicationAsUser("/Apps/CorvaneHub.app", 501, {}, &error));
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, 22));
  EXPECT_EQ(error.userInfo().at("out"), cv::Value("no session\n"));
  EXPECT_EQ(error.userInfo().at("err"), cv::Value("asuser: failed\n"));
  // The tool did run, so no underlying error is attached.
  EXPECT_EQ(error.underlyingError(), nullptr);
}

TEST_F(OpenApplicationTest, MissingLaunchctlIsAnError) {
  // No launchctl script is written, so launching it under the fresh root fails.
  HVError error;
  EXPECT_FALSE(OpenApplicationAsUser("/Apps/CorvaneHub.app", 501, {"-signup"}, &error));
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, 22));
  EXPECT_EQ(error.userInfo().at("out"), cv::Value(""));
  ASSERT_NE(error.underlyingError(), nullptr);
  // The error nests twice: OpenApplicationAsUser's error wraps RunTask's launch error, which wraps
  // the ENOENT reason.
  EXPECT_TRUE(error.underlyingError()->is(kHVPOSIXErrorDomain, 22));
  ASSERT_NE(error.underlyingError()->underlyingError(), nullptr);
  EXPECT_EQ(error.underlyingError()->underlyingError()->code(), ENOENT);
}

}  // namespace
