/*
 * Configures the agent's logging from a property list and writes the start-up banner.
 * HVAgentLogSetup reads the plist and turns it into a configuration through
 * HVAgentLogConfigurationFromPlist, which maps level names with HVLogLevelFromName. It applies the
 * threshold and flags and, if asked, redirects stderr and stdout to a file named by
 * HVAgentLogFilePath. HVLogStartupMessage logs version, process, time, boot and device details at
 * error level.
 */
#include "agent/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <strings.h>

#include "foundation/configuration.h"
#include "foundation/log.h"
#include "foundation/log_setup.h"
#include "foundation/system_info.h"
#include "foundation/version_control.h"
#include "platform/core/root_path.h"
#include "platform/fs/files.h"
#include "platform/serialization/property_list.h"

// Matching ignores case, so "INFO" gives Info. Any other text, a non-string or a missing value
// gives Off.
int HVLogLevelFromName(const cv::Value* name) {
  if (!name || !name->isString()) return HVLogLevelOff;
  const char* text = name->string()->c_str();
  if (strcasecmp(text, "debug") == 0) return HVLogLevelDebug;
  if (strcasecmp(text, "info") == 0) return HVLogLevelInfo;
  if (strcasecmp(text, "warn") == 0) return HVLogLevelWarn;
  if (strcasecmp(text, "error") == 0) return HVLogLevelError;
  return HVLogLevelOff;
}

HVAgentLogConfiguration HVAgentLogConfigurationFromPlist(const std::optional<cv::Value>& plist) {
  HVAgentLogConfiguration configuration;
  // Without a plist dictionary containing a Components dictionary, the default-constructed
  // configuration is returned and no top-level flags are read.
  if (!plist || !plist->isDictionary()) return configuration;
  const cv::Value* components = plist->find("Components");
  if (!components || !components->isDictionary()) return configuration;
  auto flag = [&](const char* key) {
    // Flags come from the plist's top level, not from Components, and only numeric values count. A
    // string "1" reads as false.
    const cv::Value* value = plist->find(key);
    return value && value->isNumber() && value->boolValue();
  };
  configuration.threshold = HVLogLevelFromName(components->find("Agent"));
  configuration.timestamp = flag("Timestamp");
  configuration.emoji = flag("Emoji");
  configuration.threadID = flag("ThreadID");
  configuration.uniqueFiles = flag("UniqueFiles");
  configuration.outputToFile = flag("OutputToFile");
  configuration.overwrite = flag("Overwrite");
  return configuration;
}

std::string HVAgentLogFilePath(const HVAgentLogConfiguration& configuration, std::time_t startTime) {
  const std::string base = cv::RootPath(kHVLogDirectory) + "/com.corvane.agent";
  // With unique files and a start time of 1234 the name is com.corvane.agent.1234.log; otherwise
  // it is always com.corvane.agent.log.
  if (configuration.uniqueFiles) return cv::Format("%@.%ld.log", base, static_cast<long>(startTime));
  return cv::Format("%@.log", base);
}

void HVAgentLogSetup() {
  // Error-only logging applies while the configuration is read, until the configured threshold
  // replaces it.
  HVLogSetThreshold(HVLogLevelError);
  cv::fs::CreateDirectories(cv::RootPath(kHVLogDirectory));

  auto plist = cv::plist::ReadFile(cv::RootPath(kHVLogConfigurationPath));
  const HVAgentLogConfiguration configuration = HVAgentLogConfigurationFromPlist(plist);
  HVLogSetThreshold(configuration.threshold);
  HVLogSetFlags(configuration.emoji, configuration.timestamp, configuration.threadID);
  if (!configuration.outputToFile) return;

  const std::string path = HVAgentLogFilePath(configuration, std::time(nullptr));
  // Created with its final permissions before anything is written to it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  // O_EXCL makes the open fail when the file already exists, leaving that file and its permissions
  // untouched. The descriptor is only needed for creation.
  if (fd >= 0) ::close(fd);
  // "w" truncates the file and "a" appends to it. stderr and stdout are reopened separately on the
  // same path.
  const char* mode = configuration.overwrite ? "w" : "a";
  std::freopen(path.c_str(), mode, stderr);
  std::freopen(path.c_str(), mode, stdout);
}

void HVLogStartupMessage() {
  const HVVersionControl control = HVMainBundleVersionControl();
  const std::time_t now = std::time(nullptr);
  const long boot = GetBootTime();
  // Every banner line uses error level, the least verbose named level.
  HVLogError("--------Start--------");
  HVLogError("Version:          %@ (%@)", HVConfiguration::version().value_or(""), control.branch);
  HVLogError("Revision:         %@", control.revision);
  HVLogError("PID:              %d (%d)", ::getpid(), ::getppid());
  HVLogError("Date:             %@ (%ld)", cv::Date{static_cast<double>(now)}, static_cast<long>(now));
  HVLogError("Boot:             %@ (%ld)", cv::Date{static_cast<double>(boot)}, boot);
  HVLogError("Device:           %@ (%@)", GetSystemVersion(), GetHardwareModel());
  // This line is printed on every start, whatever the settings read here.
  HVLogError("Checksum check disabled!");
}
