/*
 * Builds the credentials daemon's launch job: a keep-alive program whose output and error share
 * one log file, and which registers both credentials services with the same options.
 */
#include "accounts/credentials_job.h"

#include <string>

#include "accounts/credentials_protocol.h"
#include "platform/core/root_path.h"

HVLaunchJob HVCredentialsDaemonJob() {
  // Both service entries get this one options value, so a change here applies to the public and
  // internal services alike.
  const cv::Value serviceOptions = cv::Value::Dict({{"ResetAtClose", false}, {"HideUntilCheckIn", true}});
  const std::string logPath = cv::RootPath("/Library/Logs/Corvane/agent/com.corvane.credentials.log");
  HVLaunchJob job;
  job.setLabel("com.corvane.credentials");
  job.setProgram(cv::RootPath("/Library/Corvane/Hub/Agent/cvcredentialsd"));
  job.setKeepAlive(true);
  job.setStandardOutPath(logPath);
  job.setStandardErrorPath(logPath);
  job.setMachServices(cv::Dictionary{{std::string(kHVCredentialsServiceName), serviceOptions},
                                     {std::string(kHVCredentialsInternalServiceName), serviceOptions}});
  return job;
}
