// cvagentd: the root launch daemon of the suite. Start-up is one fixed sequence of named steps on
// the main thread; then the main run loop carries everything else.
#include <sys/stat.h>
#include <unistd.h>

#include "agent/agent_paths.h"
#include "agent/logging.h"
#include "agent/startup_steps.h"
#include "foundation/log.h"
#include "platform/core/root_path.h"
#include "platform/defaults/defaults.h"
#include "platform/runloop/run_loop.h"

int main() {
  ::umask(022);
  HVLogSetThreshold(HVLogLevelError);
  cv::RunLoop::MarkMainThread();

  HVAgentLogSetup();
  HVLogStartupMessage();

  if (::geteuid() != 0) {
    HVLogError("This program must run with elevated privileges. Exit.");
    return 255;
  }

  cv::Defaults::Standard().registerDefaults({{"com.corvane.timer-account", 0},
                                             {"com.corvane.timer-ping", 0},
                                             {"com.corvane.timer-apps", 0},
                                             {"com.corvane.timer-commands", 0},
                                             {"com.corvane.timer-update", 0}});

  const bool bootstrapInstalled = FileHasSecureAttributes(cv::RootPath(agent_paths::kBootstrapTokenFile));
  HVLogInfo("Installed with bootstrap token: %@", bootstrapInstalled ? "YES" : "NO");

  RemoveLegacyFiles();
  SetupApplicationsFoldersAndShortcuts();
  PerformInstallUpdateOperations();
  WaitUntilNetworkIsReachable();

  HVLogDebug("-----Enter runloop..");
  cv::RunLoop::Main().run();
  return 0;
}
