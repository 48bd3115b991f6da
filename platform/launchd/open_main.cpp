// open: opens application bundles, documents and URLs (see README.md).
//
//   open [-W] [--stdin PATH] [--stdout PATH] [--stderr PATH] <target>... [--args <argument>...]
//
// An application runs detached (its own session, standard streams on /dev/null unless redirected)
// from its bundle's executable with the arguments after --args; open returns 0 once it started,
// or with -W once it ended, passing its status on. Documents and URLs go to xdg-open, whose status
// open passes on.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/format.h"
#include "platform/core/root_path.h"
#include "platform/launchd/open_target.h"

namespace {

constexpr int kUsageError = 64;  // EX_USAGE

// An unset stream is replaced by /dev/null, but only for a detached application.
struct Options {
  bool wait = false;
  std::optional<std::string> standardIn, standardOut, standardError;
  std::vector<std::string> targets;
  std::vector<std::string> appArguments;
};

int Usage() {
  std::fputs("usage: open [-W] [--stdin PATH] [--stdout PATH] [--stderr PATH] <file, folder or URL>... [--args <argument>...]\n",
             stderr);
  return kUsageError;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// Converts a wait status to a shell-style code: exit 3 gives 3, SIGKILL (9) gives 137.
int StatusOf(int wait) { return WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait); }

// Retries when a signal interrupts the wait. Any other failure returns 1.
int WaitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  return StatusOf(status);
}

// Runs `argv` in a child; `detach` gives it its own session and the requested standard streams.
// Returns the pid once exec succeeded, or nullopt with `failure` holding the reason.
std::optional<pid_t> Run(const std::vector<std::string>& arguments, bool detach, const Options& options,
                         std::string& failure) {
  // Filled in stdin, stdout, stderr order, so index i is the fd that target i replaces. The &&
  // chain stops at the first failure, and closeStreams closes only what was opened.
  std::vector<int> streams;
  auto openStream = [&](const std::optional<std::string>& path, bool output) {
    const std::string target = path.value_or("/dev/null");
    // Outputs are appended and created with mode 0644, less the umask. Close-on-exec keeps the
    // original descriptors out of the program; the dup2 copies onto 0–2 do not carry the flag.
    int fd = open(target.c_str(), (output ? O_WRONLY | O_CREAT | O_APPEND : O_RDONLY) | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) failure = cv::Format("Could not open %@: %s", target, std::strerror(errno));
    streams.push_back(fd);
    return fd >= 0;
  };
  auto closeStreams = [&] {
    for (int fd : streams) {
      if (fd >= 0) close(fd);
    }
  };
  if (detach && !(openStream(options.standardIn, false) && openStream(options.standardOut, true) &&
                  openStream(options.standardError, true))) {
    closeStreams();
    return std::nullopt;
  }
  std::vector<char*> argv;
  // The pointers refer into `arguments`, which outlives the exec.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // Computed before the fork, so the child only makes system calls between fork and exec.
  const std::string directory = cv::RootPath("/");

  // The write end closes when exec succeeds, so the parent's read sees end of file. If exec fails,
  // the child writes its errno into the pipe instead.
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) {
    failure = cv::Format("Could not create a pipe: %s", std::strerror(errno));
    closeStreams();
    return std::nullopt;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    if (detach) {
      setsid();
      for (int target = 0; target < 3; ++target) {
        // dup2 onto itself would keep close-on-exec; fcntl clears it.
        if (streams[size_t(target)] == target) fcntl(target, F_SETFD, 0);
        else dup2(streams[size_t(target)], target);
      }
      // Falls back to the real "/" if the root's folder cannot be entered. If both fail, the
      // program still starts.
      if (chdir(directory.c_str()) != 0 && chdir("/") != 0) {
      }
    }
    execv(argv[0], argv.data());
    int code = errno;
    ssize_t ignored = write(status[1], &code, sizeof code);
    (void)ignored;
    // 127 is the shell's code for a command that could not be run.
    _exit(127);
  }
  // The parent must close its write end, or the read below would never see end of file.
  close(status[1]);
  closeStreams();
  if (pid < 0) {
    failure = cv::Format("Could not start %@: %s", arguments[0], std::strerror(errno));
    close(status[0]);
    return std::nullopt;
  }
  int code = 0;
  ssize_t count;
  do {
    count = read(status[0], &code, sizeof code);
  } while (count < 0 && errno == EINTR);
  close(status[0]);
  // A full errno read means exec failed. The child is reaped so that no zombie is left.
  if (count == ssize_t(sizeof code)) {
    WaitFor(pid);
    failure = cv::Format("Could not start %@: %s", arguments[0], std::strerror(code));
    return std::nullopt;
  }
  return pid;
}

int OpenApplication(const std::string& bundle, const Options& options) {
  HVError error;
  std::optional<std::string> executable = cv::launchd::BundleExecutable(bundle, &error);
  if (!executable) return Fail(error.localizedDescription());
  std::vector<std::string> arguments{*executable};
  arguments.insert(arguments.end(), options.appArguments.begin(), options.appArguments.end());
  std::string failure;
  std::optional<pid_t> pid = Run(arguments, true, options, failure);
  if (!pid) return Fail(cv::Format("The application %@ cannot be opened. %@", bundle, failure));
  // Without -W open returns at once and never reaps the application.
  return options.wait ? WaitFor(*pid) : 0;
}

int OpenWithDesktop(const std::string& target, const Options& options) {
  std::optional<std::string> opener = cv::launchd::FindProgramInPath("xdg-open");
  if (!opener) return Fail(cv::Format("Could not open %@: xdg-open was not found in PATH.", target));
  std::string failure;
  // Not detached: xdg-open shares open's streams and session, and the --stdin/--stdout/--stderr
  // paths are ignored. open always waits for it and passes its status on.
  std::optional<pid_t> pid = Run({*opener, target}, false, options, failure);
  if (!pid) return Fail(cv::Format("Could not open %@: %@", target, failure));
  return WaitFor(*pid);
}

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // Everything after --args goes to the application as given, even words that start with '-'.
    if (argument == "--args") {
      options.appArguments.assign(argv + i + 1, argv + argc);
      break;
    }
    if (argument == "-W" || argument == "--wait-apps") {
      options.wait = true;
    } else if (argument == "--stdin" || argument == "--stdout" || argument == "--stderr") {
      if (i + 1 >= argc) return std::nullopt;
      // A repeated stream option keeps its last path.
      auto& slot = argument == "--stdin" ? options.standardIn : argument == "--stdout" ? options.standardOut : options.standardError;
      slot = argv[++i];
    } else if (argument.size() > 1 && argument[0] == '-') {
      return std::nullopt;
    } else {
      options.targets.push_back(argument);
    }
  }
  // Without any target the usage message is printed.
  if (options.targets.empty()) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = ParseOptions(argc, argv);
  if (!options) return Usage();
  // The default action is set explicitly so that started programs do not inherit an ignored
  // SIGPIPE, because an ignored disposition survives exec.
  signal(SIGPIPE, SIG_DFL);
  int status = 0;
  for (const std::string& target : options->targets) {
    HVError error;
    std::optional<cv::launchd::OpenKind> kind = cv::launchd::ClassifyOpenTarget(target, &error);
    int result = !kind                                         ? Fail(error.localizedDescription())
                 : *kind == cv::launchd::OpenKind::Application ? OpenApplication(target, *options)
                                                               : OpenWithDesktop(target, *options);
    // Every target is tried, and the last failing status becomes open's exit code.
    if (result != 0) status = result;
  }
  return status;
}
