// cvagentd: the root launch daemon of the suite. Start-up is one fixed sequence of named steps on
// the main thread; then the main run loop carries everything else.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "agent/agent_paths.h"
#include "agent/agent_state.h"
#include "agent/cloud_setup.h"
#include "agent/credentials_flow.h"
#include "agent/logging.h"
#include "agent/login_launch.h"
#include "agent/startup_steps.h"
#include "foundation/log.h"
#include "platform/core/root_path.h"
#include "platform/defaults/defaults.h"
#include "platform/runloop/run_loop.h"
#include "platform/system/console_user_watch.h"

namespace {
// The process exit statuses of start-up.
constexpr int kExitNotRoot = 255;
constexpr int kExitCloudlinkUnavailable = 104;
}  // namespace

// Logging is configured and the banner printed before the root check, so a non-root start still
// shows both; every step below the check runs only as root.
int main() {
  ::umask(022);
  // Only errors pass until HVAgentLogSetup applies the configured threshold.
  HVLogSetThreshold(HVLogLevelError);
  cv::RunLoop::MarkMainThread();

  HVAgentLogSetup();
  HVLogStartupMessage();

  if (::geteuid() != 0) {
    HVLogError("This program must run with elevated privileges. Exit.");
    return kExitNotRoot;
  }

  cv::Defaults::Standard().registerDefaults({{"com.corvane.timer-account", 0},
                                             {"com.corvane.timer-ping", 0},
                                             {"com.corvane.timer-apps", 0},
                                             {"com.corvane.timer-commands", 0},
                                             {"com.corvane.timer-update", 0}});

  HVAgentState& state = AgentState();
  // Read before GetBootstrapToken deletes the file, so this records whether the installer left a
  // token file in a secure state at start.
  state.bootstrapInstalled = FileHasSecureAttributes(cv::RootPath(agent_paths::kBootstrapTokenFile));
  HVLogInfo("Installed with bootstrap token: %@", state.bootstrapInstalled ? "YES" : "NO");

  RemoveLegacyFiles();
  SetupApplicationsFoldersAndShortcuts();
  PerformInstallUpdateOperations();
  SetupCredentialsService();
  WaitUntilNetworkIsReachable();
  // Without the cloud link the agent exits with 104 and never reaches the run loop or the
  // credential steps.
  if (!SetupCloudlink()) return kExitCloudlinkUnavailable;

  // The dynamic store's console-user key: the login is offered to whoever sits down next.
  HVError error;
  // A watch that cannot be created or scheduled is only logged; start-up goes on without
  // console-user notifications.
  std::unique_ptr<cv::system::ConsoleUserWatch> consoleUserWatch = cv::system::ConsoleUserWatch::Create(
      "com.apple.dts.ConsoleUser", [](const auto&) { ConsoleUserChanged(); }, &error);
  if (!consoleUserWatch || !consoleUserWatch->scheduleOn(cv::RunLoop::Main(), &error)) {
    HVLogError("Could not watch the console user: %@", error);
  }

  std::optional<std::string> userToken;
  std::optional<std::string> device;
  // Only a bootstrap token leads to a user token and a device; without one both stay empty and
  // ResolveCredentials gets nullopt for each.
  if (std::optional<std::string> bootstrapToken = GetBootstrapToken()) {
    userToken = GetUserTokenFromBootstrap(*bootstrapToken);
    device = GetDeviceIdentifier(userToken, bootstrapToken);
  }
  ResolveCredentials(userToken, device);

  CheckCredentials();

  HVLogDebug("-----Enter runloop..");
  // Blocks for the life of the process; the return below is reached only if the run loop stops.
  cv::RunLoop::Main().run();
  return 0;
}
