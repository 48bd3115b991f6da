// launchctl: the command-line client of launchd (see README.md).
//
//   launchctl enable|disable|kickstart|print system/<label>
//   launchctl list [<label>]
//   launchctl load [-w] <job file>...     launchctl unload [-w] <job file>...
//   launchctl remove <label>
//   launchctl asuser <uid> <program> [<argument>...]
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/core/format.h"
#include "platform/launchd/as_user.h"
#include "platform/launchd/client.h"
#include "platform/serialization/property_list.h"

namespace {

// 64 is the usage exit status.
constexpr int kUsageError = 64;  // EX_USAGE

// Prints to stderr and returns 64, so every argument error ends the same way.
int Usage() {
  std::fputs(
      "usage: launchctl enable|disable|kickstart|print system/<label>\n"
      "       launchctl list [<label>]\n"
      "       launchctl load [-w] <job file>...\n"
      "       launchctl unload [-w] <job file>...\n"
      "       launchctl remove <label>\n"
      "       launchctl asuser <uid> <program> [<argument>...]\n",
      stderr);
  return kUsageError;
}

// Errors end the tool with their errno, as launchctl's exit statuses carry the failure's code.
int Failed(const std::string& what, const HVError& error) {
  std::fprintf(stderr, "launchctl: %s: %s\n", what.c_str(), error.localizedDescription().c_str());
  // Codes 1 to 255 become the exit status as they are, so ESRCH ends the tool with 3. Zero,
  // negative or larger codes give 1.
  return error.code() > 0 && error.code() < 256 ? int(error.code()) : 1;
}

// The status column of "launchctl list": the exit code, or minus the signal that ended the job.
long long StatusColumn(const cv::Value& entry) {
  // A job with no integer "LastExitStatus" shows 0.
  const cv::Value* status = entry.find("LastExitStatus");
  if (!status || !status->isInteger()) return 0;
  const int wait = int(status->integerValue());
  // The value is decoded as a wait status: 256 shows as 1, and 15 (killed by SIGTERM) shows as
  // -15.
  return WIFSIGNALED(wait) ? -WTERMSIG(wait) : WEXITSTATUS(wait);
}

// One argument prints that job's dictionary, none prints the table, and more is a usage error.
int List(const std::vector<std::string>& arguments) {
  HVError error;
  if (arguments.size() == 1) {
    std::optional<cv::Dictionary> job = cv::launchd::Get(arguments[0], &error);
    if (!job) return Failed(cv::Format("Could not find service \"%@\"", arguments[0]), error);
    std::printf("%s\n", cv::Describe(*job).c_str());
    return 0;
  }
  if (!arguments.empty()) return Usage();
  std::optional<cv::Array> jobs = cv::launchd::List(&error);
  if (!jobs) return Failed("list", error);
  std::printf("PID\tStatus\tLabel\n");
  for (const cv::Value& entry : *jobs) {
    const cv::Value* pid = entry.find("PID");
    // A job with no "PID" shows "-", and a missing "Label" shows an empty column.
    std::printf("%s\t%lld\t%s\n", pid ? std::to_string(pid->integerValue()).c_str() : "-", StatusColumn(entry),
                entry.find("Label") ? entry.find("Label")->stringValue().c_str() : "");
  }
  return 0;
}

int Print(const std::string& target) {
  constexpr std::string_view kPrefix = "system/";
  // rfind at position 0 is a prefix test: "system/com.x" passes and the label looked up is
  // "com.x".
  if (target.rfind(kPrefix, 0) != 0) return Usage();
  HVError error;
  std::optional<cv::Dictionary> job = cv::launchd::Get(target.substr(kPrefix.size()), &error);
  if (!job) return Failed(cv::Format("Could not find service \"%@\" in domain for system", target.substr(kPrefix.size())), error);
  // "running" means only that the returned dictionary has a "PID".
  const bool running = job->contains("PID");
  std::printf("%s = %s\nstate = %s\n", target.c_str(), cv::Describe(*job).c_str(), running ? "running" : "not running");
  return 0;
}

// load/unload of job files; -w also writes the enable/disable override.
int LoadFiles(bool load, const std::vector<std::string>& arguments) {
  // "-w" may appear anywhere among the paths.
  bool writeOverride = false;
  std::vector<std::string> paths;
  for (const std::string& argument : arguments) {
    if (argument == "-w") writeOverride = true;
    else paths.push_back(argument);
  }
  if (paths.empty()) return Usage();
  int status = 0;
  // Every path is tried even after a failure; the exit status is the last failure's.
  for (const std::string& path : paths) {
    HVError error;
    std::optional<cv::Value> job = cv::plist::ReadFile(path, &error);
    const cv::Value* label = job ? job->find("Label") : nullptr;
    if (!label || !label->isString()) {
      // An unreadable file reports the read error; a readable one without a string "Label" reports
      // EINVAL.
      status = Failed(cv::Format("%@: not a job file", path), job ? HVError::Posix(EINVAL) : error);
      continue;
    }
    const std::string target = "system/" + *label->string();
    if (load) {
      // With -w the override is enabled before submitting, so a job disabled earlier still loads.
      // If enabling fails, the submit is skipped.
      if (writeOverride && !cv::launchd::Enable(target, &error)) status = Failed(target, error);
      else if (!cv::launchd::Submit(*job->dictionary(), &error)) status = Failed(cv::Format("Load failed: %@", path), error);
    } else {
      // Unload removes first and then writes the disable override; both run even if the removal
      // failed.
      if (!cv::launchd::Remove(*label->string(), &error)) status = Failed(cv::Format("Unload failed: %@", path), error);
      if (writeOverride && !cv::launchd::Disable(target, &error)) status = Failed(target, error);
    }
  }
  return status;
}

int AsUser(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) return Usage();
  char* end = nullptr;
  errno = 0;
  // strtoul skips leading blanks and accepts a minus sign, and an empty string leaves end at its
  // terminator. The checks beside it catch those cases: "-1" and "" end with 64.
  unsigned long uid = std::strtoul(arguments[0].c_str(), &end, 10);
  // The largest value accepted is 4294967294; a parsed uid that no user has, such as 4000000000,
  // passes here and fails later in ExecAsUser.
  if (arguments[0].empty() || *end != '\0' || errno != 0 || uid > 0xfffffffeUL || arguments[0][0] == '-') {
    std::fprintf(stderr, "launchctl: asuser: \"%s\" is not a user id\n", arguments[0].c_str());
    return kUsageError;
  }
  HVError error;
  cv::launchd::ExecAsUser(uid_t(uid), {arguments.begin() + 1, arguments.end()}, &error);
  // Whenever ExecAsUser returns, the tool reports its error and exits with that code.
  return Failed("asuser", error);
}

}  // namespace

// asuser, list, load, unload and remove check their own argument counts. Every other command needs
// exactly one target, so an unknown word ends with 64.
int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  const std::vector<std::string> arguments(argv + 2, argv + argc);
  HVError error;

  if (command == "asuser") return AsUser(arguments);
  if (command == "list") return List(arguments);
  if (command == "load" || command == "unload") return LoadFiles(command == "load", arguments);
  if (command == "remove") {
    if (arguments.size() != 1) return Usage();
    return cv::launchd::Remove(arguments[0], &error) ? 0 : Failed(cv::Format("remove %@", arguments[0]), error);
  }
  if (arguments.size() != 1) return Usage();
  const std::string& target = arguments[0];
  if (command == "print") return Print(target);
  // enable, disable and kickstart pass the target to the client as typed, "system/" prefix
  // included.
  if (command == "enable") return cv::launchd::Enable(target, &error) ? 0 : Failed(cv::Format("enable %@", target), error);
  if (command == "disable") return cv::launchd::Disable(target, &error) ? 0 : Failed(cv::Format("disable %@", target), error);
  if (command == "kickstart") return cv::launchd::Start(target, &error) ? 0 : Failed(cv::Format("kickstart %@", target), error);
  return Usage();
}
