/*
 * Runs the cloudsim program as a child process and reaches it through an AdminClient. start
 * removes stale endpoint files, then forks and execs the program with its output appended to a
 * log. It then polls until the child writes an endpoint that carries the child's own pid. stop,
 * kill and restart signal the child and then reap it. reap clears admin_, so call and putFile
 * answer 503 once the child is gone.
 */
#include "cloudsim/child_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "cloudsim/model.h"
#include "platform/core/format.h"
#include "platform/fs/files.h"

namespace cloudsim {
namespace {

HVError ChildError(std::string message) {
  return HVError::WithDescription(std::string(kCloudsimErrorDomain), 500, std::move(message));
}

// Reads at most 1 MiB of the log and keeps only its last 2000 characters, for use in error
// messages; gives empty if the log cannot be read.
std::string LogTail(const std::string& path) {
  auto text = cv::fs::ReadTextFile(path, nullptr, 1 << 20);
  if (!text) return {};
  return text->size() > 2000 ? text->substr(text->size() - 2000) : *text;
}

}  // namespace

std::string BuiltCloudsim() {
  const char* override = std::getenv("CLOUDSIM_EXECUTABLE");
  // An empty CLOUDSIM_EXECUTABLE counts as unset.
  return override && *override ? override : CLOUDSIM_BUILT_EXECUTABLE;
}

ChildServer::ChildServer(ChildServerOptions options) : options_(std::move(options)) {
  if (options_.executable.empty()) options_.executable = BuiltCloudsim();
  if (options_.logFile.empty()) options_.logFile = options_.stateDir + "/cloudsim.log";
}

ChildServer::~ChildServer() { stop(); }

bool ChildServer::start(HVError* error) {
  // Calling start while a child is tracked does nothing and reports success.
  if (pid_ > 0) return true;
  if (!cv::fs::CreateDirectories(options_.stateDir, 0700, error)) return false;
  // A stale endpoint from an earlier run must not be mistaken for this one.
  cv::fs::RemoveItem(EndpointFile(options_.stateDir));
  cv::fs::RemoveItem(PortFile(options_.stateDir));

  std::vector<std::string> arguments = {options_.executable, "--state", options_.stateDir, "--port",
                                        std::to_string(options_.port)};
  if (!options_.tlsDir.empty()) arguments.insert(arguments.end(), {"--tls-dir", options_.tlsDir});
  if (!options_.filesDir.empty()) arguments.insert(arguments.end(), {"--files", options_.filesDir});
  if (options_.pollSeconds > 0) {
    arguments.insert(arguments.end(), {"--poll-seconds", std::to_string(options_.pollSeconds)});
  }
  // argv points into the strings of `arguments`, which must stay alive until execv runs in the
  // child.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // O_CLOEXEC keeps this descriptor out of the exec'd program; the dup2 copies on stdout and
  // stderr do not carry the flag, so they survive.
  int log = ::open(options_.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) {
    HVSetError(error, HVError::Posix(errno, options_.logFile));
    return false;
  }
  // The pid is taken before fork so the child can tell whether its parent died before the death
  // signal was armed.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    HVSetError(error, HVError::Posix(errno));
    ::close(log);
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG does not fire for a parent that already exited before prctl, so that case
    // is caught by comparing parent pids.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    sigset_t none;
    // exec keeps the inherited signal mask, so clearing it lets the program receive the SIGTERM
    // sent by stop.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(log);
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A child that exits before writing its endpoint is reaped here and reported with the end of
    // its log.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      HVSetError(error, ChildError(cv::Format("cloudsim exited during start-up: %@", LogTail(options_.logFile))));
      return false;
    }
    auto endpoint = ReadEndpoint(options_.stateDir);
    // Only an endpoint written by this pid counts, so a file left by some other process is not
    // taken for this child.
    if (endpoint && endpoint->pid == pid_) {
      endpoint_ = *endpoint;
      admin_ = AdminClient::ForStateDir(options_.stateDir, error);
      if (admin_) return true;
      // The endpoint exists but no client could be built, so the loop ends and the child is killed
      // below.
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill();
  HVSetError(error, ChildError(cv::Format("cloudsim did not come up: %@", LogTail(options_.logFile))));
  return false;
}

int ChildServer::reap(int timeoutMilliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno == ECHILD)) {
      pid_ = -1;
      admin_.reset();
      if (done < 0) return -1;
      // For example, a child ended by SIGTERM (15) gives 143. -1 means the child had already been
      // reaped, and -2 that the deadline passed with the child still running.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ChildServer::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = reap(10000);
  if (status != -2) return status;
  ::kill(pid_, SIGKILL);
  return reap(60000);
}

void ChildServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  reap(60000);
}

bool ChildServer::restart(HVError* error) {
  // The last run's port is saved before stopping and then used as --port, so clients set up for it
  // find the restarted child.
  int port = endpoint_.port;
  stop();
  if (port > 0) options_.port = port;
  return start(error);
}

std::optional<cv::Value> ChildServer::call(std::string_view operation, const cv::Value& parameters, HVError* error) {
  if (!admin_) {
    HVSetError(error, HVError::WithDescription(std::string(kCloudsimErrorDomain), 503, "The cloud is not running"));
    return std::nullopt;
  }
  return admin_->call(operation, parameters, error);
}

bool ChildServer::putFile(const std::string& relativePath, std::span<const uint8_t> bytes, HVError* error) {
  if (!admin_) {
    HVSetError(error, HVError::WithDescription(std::string(kCloudsimErrorDomain), 503, "The cloud is not running"));
    return false;
  }
  return admin_->putFile(relativePath, bytes, error);
}

}  // namespace cloudsim
