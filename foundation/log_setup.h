// Log set-up of the programs other than the agent.
#pragma once

#include <string>
#include <string_view>

inline constexpr std::string_view kHVLogConfigurationPath = "/Users/Shared/com.corvane.agent.log.plist";
inline constexpr std::string_view kHVLogDirectory = "/Library/Logs/Corvane/agent";

// The log folder of this process: the local domain's Library when running as root, else the user's.
std::string HVLogDirectoryForCurrentUser();

// Threshold 20 with the configuration file present (output appended to "<dir>/<name>.log"), else 50.
// Prints the short banner; `withDate` adds its "Date:" line.
void HVLogSetup(std::string_view name, bool withDate = false);

// The short start banner of the programs other than the agent, every line at error level: start
// mark, bundle version and branch, revision, process ids and, with `withDate`, the date.
void HVLogShortStartupMessage(bool withDate);
