// The agent's log set-up: the configuration file dropped by support staff, the optional redirection
// of the standard streams to a log file, and the start banner.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "platform/core/value.h"

struct HVAgentLogConfiguration {
  int threshold = 40;
  bool timestamp = false;
  bool emoji = false;
  bool threadID = false;
  bool outputToFile = false;
  bool uniqueFiles = false;
  bool overwrite = false;
};

// "debug", "info", "warn", "error" in any case give 10..40; anything else (or no string) gives 50.
int HVLogLevelFromName(const cv::Value* name);

// Reads the configuration dictionary: nothing is taken unless "Components" is a dictionary.
HVAgentLogConfiguration HVAgentLogConfigurationFromPlist(const std::optional<cv::Value>& plist);

// "<dir>/com.corvane.agent.<start>.log" with UniqueFiles, else "<dir>/com.corvane.agent.log".
std::string HVAgentLogFilePath(const HVAgentLogConfiguration& configuration, std::time_t startTime);

// Start-up steps of logging: threshold 40, the log folder, the configuration and the redirection.
void HVAgentLogSetup();

// The agent's banner, every line at error level.
void HVLogStartupMessage();
