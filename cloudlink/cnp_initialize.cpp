/*
 * Brings the cloud library up and down around one installed runtime. Initialization checks for a
 * current runtime, loads a new one, and then installs it. Finalization stops the push channel
 * before removing the runtime.
 */
#include "cloudlink/cnp_initialize.h"

#include "cloudlink/cnp_error.h"
#include "cloudlink/cnp_events_listener.h"
#include "cloudlink/cnp_runtime.h"
#include "platform/core/format.h"

bool CNPInitialize(const std::string& libraryPath, const std::string& configPath, const std::string& clientId,
                   HVError* error, CNPLogCallback logCallback) {
  // This check comes first, so the component is not loaded when a runtime is already installed.
  if (cnp::CurrentRuntime()) {
    HVSetError(error, HVError::WithDescription(std::string(CNPLibraryErrorDomain), kCNPLibraryErrorAlreadyInitialized,
                                               "The cloud library is initialized already"));
    return false;
  }
  auto runtime = cnp::Runtime::Load(libraryPath, configPath, clientId, std::move(logCallback), error);
  if (!runtime) return false;
  const std::string endpoint = runtime->settings().endpoint;
  // A false return from InstallRuntime is reported with the same already-initialized error, and
  // the runtime just loaded is not kept.
  if (!cnp::InstallRuntime(runtime)) {
    HVSetError(error, HVError::WithDescription(std::string(CNPLibraryErrorDomain), kCNPLibraryErrorAlreadyInitialized,
                                               "The cloud library is initialized already"));
    return false;
  }
  runtime->log(2, cv::Format("Cloud library initialized for %@", endpoint));
  return true;
}

void CNPFinalize() {
  // The channel is stopped while its runtime is still current, before the runtime is removed.
  CNPEventsListener::sharedInstance().stop();
  if (auto runtime = cnp::RemoveRuntime()) runtime->log(2, "Cloud library finalized");
}
