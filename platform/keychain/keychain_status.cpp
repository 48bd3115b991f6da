/*
 * Maps keychain OSStatus codes to fixed message strings and wraps them into errors.
 * KeychainErrorMessage searches a table linearly and falls back to CopyErrorMessageString for any
 * code the table lacks. KeychainError builds an error in the OSStatus domain whose code is the
 * status and whose description is that message.
 */
#include "platform/keychain/keychain_status.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace cv::security {

namespace {

struct StatusMessage {
  OSStatus status;
  std::string_view message;
};

// The table holds 18 entries and is searched in order. find_if takes the first match, so a
// duplicated status would hide its later entries.
constexpr std::array kMessages = {
    StatusMessage{errSecDskFull, "The disk is full."},
    StatusMessage{errSecWrPerm, "write permissions error"},
    StatusMessage{errSecUserCanceled, "User canceled the operation."},
    StatusMessage{errSecNoAccessForItem, "The specified item has no access control."},
    StatusMessage{errSecNotAvailable, "No keychain is available. You may need to restart your computer."},
    StatusMessage{errSecReadOnly, "This keychain cannot be modified."},
    StatusMessage{errSecAuthFailed, "The user name or passphrase you entered is not correct."},
    StatusMessage{errSecNoSuchKeychain, "The specified keychain could not be found."},
    StatusMessage{errSecInvalidKeychain, "The specified keychain is not a valid keychain file."},
    StatusMessage{errSecDuplicateKeychain, "A keychain with the same name already exists."},
    StatusMessage{errSecDuplicateItem, "The specified item already exists in the keychain."},
    StatusMessage{errSecItemNotFound, "The specified item could not be found in the keychain."},
    StatusMessage{errSecDataTooLarge,
                  "This item contains information which is too large or in a format that cannot be displayed."},
    StatusMessage{errSecInvalidItemRef,
                  "The specified item is no longer valid. It may have been deleted from the keychain."},
    StatusMessage{errSecNoDefaultKeychain, "A default keychain could not be found."},
    StatusMessage{errSecInteractionNotAllowed, "User interaction is not allowed."},
    StatusMessage{errSecWrongSecVersion,
                  "This keychain was created by a different version of the system software and cannot be opened."},
    StatusMessage{errSecInvalidPrefsDomain, "The specified preferences domain is not valid."},
};

}  // namespace

std::string KeychainErrorMessage(OSStatus status) {
  auto it = std::find_if(kMessages.begin(), kMessages.end(),
                         [status](const StatusMessage& entry) { return entry.status == status; });
  if (it != kMessages.end()) return std::string(it->message);
  // For example, errSecParam is not in the table, so its text comes from CopyErrorMessageString.
  return CopyErrorMessageString(status);
}

HVError KeychainError(OSStatus status) {
  // The error code is the status itself, which lets callers recover it with
  // OSStatus(error.code()), as the tests do.
  return HVError::WithDescription(std::string(kHVOSStatusErrorDomain), status, KeychainErrorMessage(status));
}

}  // namespace cv::security
