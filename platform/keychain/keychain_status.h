// Status codes of the platform's keychain services, with the platform's messages for them
// (what SecCopyErrorMessageString returns).
#pragma once

#include <string>

#include "platform/security/os_status.h"

namespace cv::security {

enum : OSStatus {
  errSecDskFull = -34,
  errSecWrPerm = -61,
  errSecUserCanceled = -128,
  errSecNoAccessForItem = -25243,
  errSecNotAvailable = -25291,
  errSecReadOnly = -25292,
  errSecAuthFailed = -25293,
  errSecNoSuchKeychain = -25294,
  errSecInvalidKeychain = -25295,
  errSecDuplicateKeychain = -25296,
  errSecDuplicateItem = -25299,
  errSecItemNotFound = -25300,
  errSecDataTooLarge = -25302,
  errSecInvalidItemRef = -25304,
  errSecNoDefaultKeychain = -25307,
  errSecInteractionNotAllowed = -25308,
  errSecWrongSecVersion = -25310,
  errSecInvalidPrefsDomain = -25319,
};

// The keychain message for a status ("The specified item could not be found in the keychain."),
// else the Security framework's message, else "OSStatus <n>".
std::string KeychainErrorMessage(OSStatus status);

// An OSStatus-domain error whose description is the status's message.
HVError KeychainError(OSStatus status);

}  // namespace cv::security
