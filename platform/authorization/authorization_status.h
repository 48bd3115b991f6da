// Status codes of the platform's authorization services, with the platform's messages for them.
#pragma once

#include <string>

#include "platform/security/os_status.h"

namespace cv::security {

enum : OSStatus {
  errAuthorizationSuccess = 0,
  errAuthorizationInvalidSet = -60001,
  errAuthorizationInvalidRef = -60002,
  errAuthorizationInvalidTag = -60003,
  errAuthorizationInvalidPointer = -60004,
  errAuthorizationDenied = -60005,
  errAuthorizationCanceled = -60006,
  errAuthorizationInteractionNotAllowed = -60007,
  errAuthorizationInternal = -60008,
  errAuthorizationExternalizeNotAllowed = -60009,
  errAuthorizationInternalizeNotAllowed = -60010,
  errAuthorizationInvalidFlags = -60011,
  errAuthorizationToolExecuteFailure = -60031,
  errAuthorizationToolEnvironmentError = -60032,
  errAuthorizationBadAddress = -60033,
};

// The platform's message for an authorization status ("The authorization was denied."); other
// statuses get the Security framework's message, or "OSStatus <n>".
std::string AuthorizationErrorMessage(OSStatus status);

// An OSStatus-domain error whose description is the status's message.
HVError AuthorizationError(OSStatus status);

}  // namespace cv::security
