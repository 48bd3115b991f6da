/*
 * Carries out the machine-preparation steps that main calls one after another once the root check
 * has passed: legacy clean-up, folders and the uninstaller link, the version record, the
 * credentials job, the network wait and the one-shot bootstrap token. Every path comes from
 * agent_paths through RootPath. Most steps log a failure and return nothing, so no later step
 * depends on an earlier one succeeding. FileHasSecureAttributes guards both the
 * bootstrap-installed flag in main and GetBootstrapToken.
 */
#include "agent/startup_steps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "accounts/credentials_job.h"
#include "accounts/credentials_service.h"
#include "agent/agent_paths.h"
#include "foundation/configuration.h"
#include "foundation/launch_job.h"
#include "foundation/log.h"
#include "foundation/system_info.h"
#include "platform/core/root_path.h"
#include "platform/fs/files.h"
#include "platform/serialization/property_list.h"

using cv::RootPath;

namespace {
// Seconds; the agent's reads and writes give up after twice this.
constexpr uint64_t kAgentCredentialsTimeout = 3;
}  // namespace

// lstat does not follow a symbolic link, so a link is judged by its own owner and mode. Example:
// 0664 & 022 is 020, nonzero, so it fails; 0644 & 022 is 0, which passes when the uid is 0.
bool FileHasSecureAttributes(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  if ((info.st_mode & 022) == 0 && info.st_uid == 0) return true;
  HVLogError("Bad ownership/permissions on %@", path);
  return false;
}

void RemoveLegacyFiles() {
  const std::string link = RootPath(agent_paths::kBedrockLink);
  const std::string target = RootPath(agent_paths::kBedrockTarget);
  HVLogInfo("Create symbolic link at %s to %@", link, target);
  // An existing link makes this fail, which is fine: it already points where it should.
  (void)::symlink(target.c_str(), link.c_str());
  // The old installer's job is gone on most Macs; a failure here only means it is not loaded.
  HVLaunchJob::remove(std::string(agent_paths::kLegacyInstallerJobLabel));
  cv::fs::RemoveItem(RootPath(agent_paths::kLegacyInstallerJobFile));
  cv::fs::RemoveItem(RootPath(agent_paths::kLegacyECCacheFile));
}

namespace {

// The company folder's custom icon, the way desktop file managers on this platform read it.
bool WriteFolderIcon(const std::string& folder, const std::string& icon, HVError* error) {
  const std::string entry = "[Desktop Entry]\nIcon=" + icon + "\n";
  return cv::fs::WriteFileAtomically(folder + "/.directory", std::string_view(entry), 0644, error);
}

// The uninstaller alias is a symbolic link; an existing alias is replaced.
bool WriteUninstallerAlias(const std::string& alias, const std::string& target, HVError* error) {
  // The link is made under a temporary name and then renamed over the alias, because symlink
  // refuses an existing path while rename replaces it in one step; a temporary left over from an
  // earlier run is removed first.
  const std::string temporary = alias + ".new";
  ::unlink(temporary.c_str());
  if (::symlink(target.c_str(), temporary.c_str()) != 0 || ::rename(temporary.c_str(), alias.c_str()) != 0) {
    HVSetError(error, HVError::Posix(errno, alias));
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

void SetupApplicationsFoldersAndShortcuts() {
  for (std::string_view folder :
       {agent_paths::kModulesFolder, agent_paths::kSupportFolder, agent_paths::kAgentSupportFolder}) {
    const std::string path = RootPath(folder);
    HVLogInfo("Create folder %@", path);
    cv::fs::CreateDirectories(path);
  }

  HVError error;
  const std::string applications = RootPath(agent_paths::kApplicationsFolder);
  // The three support folders above are created without checking the result; only the applications
  // and company folders stop this step.
  if (!cv::fs::CreateDirectories(applications, 0755, &error)) {
    HVLogError("Could not find application directory: %@", error);
    return;
  }
  const std::string company = applications + "/" + std::string(agent_paths::kCompanyFolderName);
  if (!cv::fs::CreateDirectories(company, 0755, &error)) {
    HVLogError("Could not create company folder: %@", error);
    return;
  }
  // A failed icon write is ignored: no error is collected and nothing is logged.
  WriteFolderIcon(company, RootPath(agent_paths::kFolderIcon), nullptr);
  const std::string alias = company + "/" + std::string(agent_paths::kUninstallerAliasName);
  if (!WriteUninstallerAlias(alias, RootPath(agent_paths::kUninstallerApp), &error)) {
    HVLogError("Could not write uninstaller bookmark: %@", error);
  }
}

void PerformInstallUpdateOperations() {
  const std::string path = RootPath(agent_paths::kVersionFile);
  cv::Value record = cv::Value(cv::Dictionary{});
  // A stored record that is a dictionary is kept, so unrelated keys survive; a missing or
  // malformed file starts from an empty dictionary. A missing version is stored as an empty
  // string.
  if (auto stored = cv::plist::ReadFile(path); stored && stored->isDictionary()) record = *stored;
  record[agent_paths::kAgentVersionKey] = HVConfiguration::version().value_or("");
  record[agent_paths::kUpdateTimestampKey] = static_cast<int64_t>(std::time(nullptr));
  if (!cv::plist::WriteFile(path, record)) HVLogError("Failed saving %@", path);
}

void SetupCredentialsService() {
  HVCredentialsService::sharedService().setTimeout(kAgentCredentialsTimeout);
  HVError error;
  const bool submitted = HVLaunchJob::submit(HVCredentialsDaemonJob(), &error);
  HVLogInfo("Launch credentials service: %@", submitted ? cv::Format("OK") : cv::Format("%@", error));
}

// Has no time limit. Unknown flags (logged as -1) and unreachable flags both sleep pollSeconds and
// try again; the function returns only when IsNetworkReachable accepts the flags.
void WaitUntilNetworkIsReachable(double pollSeconds) {
  for (;;) {
    std::optional<uint32_t> flags = GetNetworkReachabilityFlags();
    HVLogInfo("Network reachability flags: %d", flags ? static_cast<int64_t>(*flags) : int64_t{-1});
    if (flags) {
      const bool reachable = IsNetworkReachable(*flags);
      HVLogInfo("Network is reachable: %@", reachable ? "YES" : "NO");
      if (reachable) return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(pollSeconds));
  }
}

// The file is deleted after any read that passed the security check, even a failed read, so a
// token can be used at most once; the read passes a 64 KiB limit.
std::optional<std::string> GetBootstrapToken() {
  const std::string path = RootPath(agent_paths::kBootstrapTokenFile);
  if (!FileHasSecureAttributes(path)) return std::nullopt;
  std::optional<std::string> text = cv::fs::ReadTextFile(path, nullptr, 64 * 1024);
  cv::fs::RemoveItem(path);
  if (!text) return std::nullopt;
  const size_t first = text->find_first_not_of("\r\n");
  const size_t last = text->find_last_not_of("\r\n");
  // Trims only CR and LF from both ends, so "\n\nTOKEN-123\r\n" becomes "TOKEN-123". A file of
  // only newlines yields an empty token, which is still returned as a value.
  std::string token = first == std::string::npos ? std::string() : text->substr(first, last - first + 1);
  HVLogInfo("Read bootstrap token from %@: %@", path, token);
  return token;
}
