/*
 * Keeps the one invalid-credentials handler behind a mutex and installs, once, a wrapper on the
 * shared request object that calls it. The wrapper is installed during static initialization, and
 * setInvalidCredentialsHandler installs it again, which std::call_once turns into a no-op after
 * the first time.
 */
#include "agent/cloud_credentials.h"

#include <mutex>

#include "cloudlink/cnp_error.h"
#include "cloudlink/cnp_request.h"

namespace hv {

namespace {

std::mutex gHandlerLock;  // guards gHandler
InvalidCredentialsHandler gHandler;

// Before main, as the wrapper must see the very first request.
[[maybe_unused]] const bool gInstalledAtStart = (InstallInvalidCredentialsWrapper(), true);

}  // namespace

std::optional<cv::Value> InvalidCredentialsWrapper(const CNPAskServiceCall& call, HVError* error,
                                                   const CNPAskServiceFunction& original) {
  auto reply = original(call, error);
  if (!reply && error && error->is(CNPServiceErrorDomain, kCNPServiceErrorInvalidCredentials)) {
    // The handler is copied out under the lock and runs after the lock is released, so a handler
    // that sets a new handler does not deadlock.
    if (auto handler = invalidCredentialsHandler()) handler();
  }
  return reply;
}

void setInvalidCredentialsHandler(InvalidCredentialsHandler handler) {
  InstallInvalidCredentialsWrapper();
  std::lock_guard lock(gHandlerLock);
  gHandler = std::move(handler);
}

InvalidCredentialsHandler invalidCredentialsHandler() {
  std::lock_guard lock(gHandlerLock);
  return gHandler;
}

void InstallInvalidCredentialsWrapper() {
  static std::once_flag once;
  std::call_once(once, [] { CNPRequest::sharedInstance().setAskServiceWrapper(&InvalidCredentialsWrapper); });
}

}  // namespace hv
