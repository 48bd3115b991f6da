/*
 * Turns authorization status codes into their fixed messages and wraps them as OSStatus-domain
 * errors. The message lookup searches a local table first and falls back to the general status
 * message lookup for codes the table lacks.
 */
#include "platform/authorization/authorization_status.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace cv::security {

namespace {

// Pairs a status with its text; holding literals as string_view lets the table be constexpr.
struct StatusMessage {
  OSStatus status;
  std::string_view message;
};

// The table is searched linearly from the front, so a duplicate status would resolve to its
// earlier entry.
constexpr std::array kMessages = {
    StatusMessage{errAuthorizationSuccess, "No error."},
    StatusMessage{errAuthorizationInvalidSet, "The authorization rights are invalid."},
    StatusMessage{errAuthorizationInvalidRef, "The authorization reference is invalid."},
    StatusMessage{errAuthorizationInvalidTag, "The authorization tag is invalid."},
    StatusMessage{errAuthorizationInvalidPointer, "The returned authorization is invalid."},
    StatusMessage{errAuthorizationDenied, "The authorization was denied."},
    StatusMessage{errAuthorizationCanceled, "The authorization was canceled by the user."},
    StatusMessage{errAuthorizationInteractionNotAllowed,
                  "The authorization was denied since no user interaction was possible."},
    StatusMessage{errAuthorizationInternal, "Unable to obtain authorization for this operation."},
    StatusMessage{errAuthorizationExternalizeNotAllowed,
                  "The authorization is not allowed to be converted to an external format."},
    StatusMessage{errAuthorizationInternalizeNotAllowed,
                  "The authorization is not allowed to be created from an external format."},
    StatusMessage{errAuthorizationInvalidFlags,
                  "The provided option flag(s) are invalid for this authorization operation."},
    StatusMessage{errAuthorizationToolExecuteFailure, "The specified program could not be executed."},
    StatusMessage{errAuthorizationToolEnvironmentError,
                  "An invalid status was returned during execution of a privileged tool."},
    StatusMessage{errAuthorizationBadAddress, "The requested socket address is invalid (must be 0-1023 inclusive)."},
};

}  // namespace

std::string AuthorizationErrorMessage(OSStatus status) {
  auto it = std::find_if(kMessages.begin(), kMessages.end(),
                         [status](const StatusMessage& entry) { return entry.status == status; });
  if (it != kMessages.end()) return std::string(it->message);
  // Codes not in the table, such as errSecParam, get CopyErrorMessageString's text.
  return CopyErrorMessageString(status);
}

HVError AuthorizationError(OSStatus status) {
  // The error's code is the status itself, so callers can compare error.code() with the err
  // constants directly.
  return HVError::WithDescription(std::string(kHVOSStatusErrorDomain), status, AuthorizationErrorMessage(status));
}

}  // namespace cv::security
