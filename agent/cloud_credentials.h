// Watches every cloud request for the answer that the credentials are no longer valid.
//
// One process-wide handler. A wrapper installed on the shared request object (before main) sees
// every askService call, from the typed services and from inside the library; when a call fails
// with CNPServiceErrorDomain 32004 and its caller asked for the error, the handler runs on the
// calling thread before the call returns.
#pragma once

#include <functional>

#include "cloudlink/cnp_request.h"

namespace hv {

using InvalidCredentialsHandler = std::function<void()>;

void setInvalidCredentialsHandler(InvalidCredentialsHandler handler);
// A copy of the stored handler (empty when none is set).
InvalidCredentialsHandler invalidCredentialsHandler();

// The wrapper: passes the call to `original` and runs the handler when it failed with 32004 and the
// caller passed an error out-parameter; the result goes back unchanged.
std::optional<cv::Value> InvalidCredentialsWrapper(const CNPAskServiceCall& call, HVError* error,
                                                   const CNPAskServiceFunction& original);

// Installs the wrapper on the shared request object; done once, automatically at start-up. Later
// calls do nothing.
void InstallInvalidCredentialsWrapper();

}  // namespace hv
