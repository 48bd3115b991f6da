// cvcredentialsd: the root launch daemon that holds the Mac's account credentials and serves them
// to the suite's signed programs. launchd runs it from the keep-alive job the agent submits; its
// standard streams are the job's log file.
#include <sys/stat.h>

#include "credentialsd/credentials_manager.h"
#include "foundation/log.h"
#include "foundation/log_setup.h"
#include "platform/runloop/run_loop.h"

int main() {
  HVLogSetThreshold(HVLogLevelInfo);
  HVLogSetFlags(false, true, false);
  cv::RunLoop::MarkMainThread();
  ::umask(022);
  HVLogShortStartupMessage(true);

  HVError error;
  if (!HVCredentialsManager::sharedManager()->start(&error)) {
    // Without its services the daemon is of no use; exiting lets launchd try again.
    HVLogError("Unable to start credentials services: %@", error);
    return 1;
  }

  HVLogInfo("Runloop - enter");
  cv::RunLoop::Main().run();
  HVLogInfo("Runloop - exit");
  return 0;
}
