// cvagentd: the root launch daemon of the suite.
#include <sys/stat.h>
#include <unistd.h>

#include "agent/logging.h"
#include "foundation/log.h"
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

  HVLogDebug("-----Enter runloop..");
  cv::RunLoop::Main().run();
  return 0;
}
