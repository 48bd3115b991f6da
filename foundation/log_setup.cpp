/*
 * Sets up logging for a program that is not the agent. It picks the threshold from whether the
 * configuration file exists, points standard output at an append-mode file in a per-user log
 * folder, and prints a short banner. HVLogSetup has to run before anything logs, because it
 * replaces stdout and sets the threshold that the macros read.
 */
#include "foundation/log_setup.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "foundation/version_control.h"
#include "foundation/log.h"
#include "platform/bundle/bundle.h"
#include "platform/core/root_path.h"
#include "platform/fs/files.h"

std::string HVLogDirectoryForCurrentUser() {
  // Root uses the shared folder under the root path; every other user gets a folder inside their
  // home.
  if (::getuid() == 0) return cv::RootPath(kHVLogDirectory);
  std::string home;
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else if (const passwd* entry = ::getpwuid(::getuid())) {
    home = entry->pw_dir;
  }
  return home + "/Library/Logs/Corvane/agent";
}

void HVLogSetup(std::string_view name, bool withDate) {
  HVLogSetThreshold(HVLogLevelInfo);
  if (!cv::fs::Exists(cv::RootPath(kHVLogConfigurationPath))) {
    // Without the configuration file, logging is switched off and neither the file nor the banner
    // is made.
    HVLogSetThreshold(HVLogLevelOff);
    return;
  }
  std::string directory = HVLogDirectoryForCurrentUser();
  cv::fs::CreateDirectories(directory);
  std::string path = directory + "/" + std::string(name) + ".log";
  if (!std::freopen(path.c_str(), "a", stdout)) {
    std::fprintf(stderr, "Could not open log file %s\n", path.c_str());
  }
  // The banner lines are at error level (40), so they pass the threshold of 20 set above.
  HVLogShortStartupMessage(withDate);
}

void HVLogShortStartupMessage(bool withDate) {
  const cv::Value info = cv::Bundle::Main().infoDictionary();
  const cv::Value* version = info.find("CFBundleVersion");
  const HVVersionControl control = HVMainBundleVersionControl();
  HVLogError("--------Start--------");
  // A bundle without CFBundleVersion prints an empty version before the branch.
  HVLogError("Version:   %@ (%@)", version ? version->stringValue() : "", control.branch);
  HVLogError("Revision:  %@", control.revision);
  HVLogError("PID:       %d (%d)", ::getpid(), ::getppid());
  if (withDate) {
    std::time_t now = std::time(nullptr);
    HVLogError("Date:      %@ (%ld)", cv::Date{static_cast<double>(now)}, static_cast<long>(now));
  }
}
