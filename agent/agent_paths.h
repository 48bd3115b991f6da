// Fixed paths and identifiers of the agent, as installed on the Mac; resolve them with cv::RootPath.
#pragma once

#include <string_view>

namespace agent_paths {

// Root of the installed agent; kBedrockTarget, kFolderIcon and kUninstallerApp all lie directly
// inside this folder.
inline constexpr std::string_view kAgentFolder = "/Library/Corvane/Hub/Agent";
inline constexpr std::string_view kModulesFolder = "/Library/Corvane/Hub/Modules";
// kAgentSupportFolder sits below this folder, and so do the Version, Required, legacy cache and
// devaccounts files; Bootstrap.plist and Account.plist sit directly in this folder.
inline constexpr std::string_view kSupportFolder = "/Library/Application Support/Corvane";
inline constexpr std::string_view kAgentSupportFolder = "/Library/Application Support/Corvane/agent";
inline constexpr std::string_view kBootstrapTokenFile = "/tmp/com.agent.bootstrap";
// The two Bedrock paths share a file name: this one lies in a system folder, while kBedrockTarget
// lies inside kAgentFolder.
inline constexpr std::string_view kBedrockLink = "/private/var/db/.BedrockInstalled";
inline constexpr std::string_view kBedrockTarget = "/Library/Corvane/Hub/Agent/.BedrockInstalled";
inline constexpr std::string_view kLegacyInstallerJobFile = "/Library/LaunchAgents/com.corvane.installer.plist";
inline constexpr std::string_view kLegacyECCacheFile = "/Library/Application Support/Corvane/agent/ECCache.plist";
inline constexpr std::string_view kLegacyInstallerJobLabel = "com.corvane.installer";
inline constexpr std::string_view kApplicationsFolder = "/Applications";
// A bare folder name rather than a path, as is kUninstallerAliasName, which also holds non-ASCII
// text.
inline constexpr std::string_view kCompanyFolderName = "Vireoshield";
inline constexpr std::string_view kFolderIcon = "/Library/Corvane/Hub/Agent/FolderIcon.icns";
inline constexpr std::string_view kUninstallerApp = "/Library/Corvane/Hub/Agent/CorvaneUninstaller.app";
inline constexpr std::string_view kUninstallerAliasName = "Vireoshield for Mac アンインストーラー";
inline constexpr std::string_view kVersionFile = "/Library/Application Support/Corvane/agent/Version.plist";
inline constexpr std::string_view kBootstrapFile = "/Library/Application Support/Corvane/Bootstrap.plist";
inline constexpr std::string_view kRequiredFile = "/Library/Application Support/Corvane/agent/Required.plist";
inline constexpr std::string_view kAccountFile = "/Library/Application Support/Corvane/Account.plist";
inline constexpr std::string_view kDevAccountsFile = "/Library/Application Support/Corvane/agent/devaccounts";

// These two are keys in reverse-DNS form, like kLegacyInstallerJobLabel, not file system paths.
inline constexpr std::string_view kAgentVersionKey = "com.corvane.agent-version";
inline constexpr std::string_view kUpdateTimestampKey = "com.corvane.update-timestamp";

}  // namespace agent_paths
