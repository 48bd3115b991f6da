/*
 * Decides whether the console user should be offered the login application, and opens it for them.
 * ConsoleUserChanged checks the shared credentials service and the module manager. Only when
 * neither has anything does it call LaunchHubLoginAsConsoleUser, which looks up the console user
 * and opens the application under that uid with the given arguments.
 */
#include "agent/login_launch.h"

#include "accounts/credentials_service.h"
#include "foundation/log.h"
#include "foundation/processes.h"
#include "modules/module_manager.h"
#include "platform/core/root_path.h"
#include "platform/system/console_sessions.h"

namespace {
constexpr const char* kLoginApplication = "/Library/Corvane/Hub/Agent/CorvaneHub.app";
}

bool HasCredentials(const std::optional<cv::Dictionary>& credentials) {
  return credentials && credentials->contains("token") && credentials->contains("device");
}

bool HasInstalledModules() {
  std::optional<std::vector<std::string>> modules = HVModuleManager::sharedManager().installedModules();
  return modules && !modules->empty();
}

void LaunchHubLoginAsConsoleUser(const std::optional<std::vector<std::string>>& arguments) {
  HVError error;
  std::optional<cv::system::ConsoleUser> user = cv::system::CopyConsoleUser(&error);
  // A failed lookup fills the error's domain; no user with an empty domain simply means nobody is
  // logged in.
  if (!user && !error.domain().empty()) {
    HVLogError("Could not get dynamic store.");
    return;
  }
  if (!user) {
    HVLogInfo("No user logged in.");
    return;
  }

  const std::vector<std::string> list = arguments.value_or(std::vector<std::string>{});
  const bool opened = OpenApplicationAsUser(cv::RootPath(kLoginApplication), user->uid, list, &error);
  std::string joined;
  // The arguments are joined with ", " only for the log line; the launch itself gets the list.
  for (const std::string& argument : list) joined += (joined.empty() ? "" : ", ") + argument;
  HVLogInfo("Launch login app for %d with [%@]: %@", static_cast<int64_t>(user->uid), joined,
            opened ? cv::Format("OK") : cv::Format("%@", error));
}

void ConsoleUserChanged() {
  if (!HasCredentials(HVCredentialsService::sharedService().getCredentialsWithError()) && !HasInstalledModules()) {
    LaunchHubLoginAsConsoleUser(std::nullopt);
  }
}
