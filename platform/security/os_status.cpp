/*
 * Maps OSStatus codes to message texts and wraps them in HVError values. A fixed table pairs each
 * known status with its text, and ErrorMessage searches it. CopyErrorMessageString falls back to a
 * numeric form for statuses the table lacks. OSStatusError builds the error in the OSStatus
 * domain, with the status as its code and the text, after an optional prefix, as its description.
 * The code-signing layer reports its failures through OSStatusError, so these texts are what
 * callers and tests see; for example, errSecCSGuestInvalid reads "code identity has been
 * invalidated".
 */
#include "platform/security/os_status.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/core/format.h"

namespace cv::security {

namespace {

// One row of the message table. Every message is a string literal, so the views that ErrorMessage
// returns stay valid for the life of the program.
struct StatusMessage {
  // The value ErrorMessage compares. Rows are matched by this alone, so their order matters only
  // if two rows share a status; then the earlier row wins.
  OSStatus status;
  // The exact text that OSStatusError puts in the error's description.
  std::string_view message;
};

// The texts the platform's message table gives for these statuses.
constexpr std::array kMessages = {
    StatusMessage{errSecSuccess, "No error."},
    StatusMessage{errSecUnimplemented, "Function or operation not implemented."},
    StatusMessage{errSecIO, "I/O error (bummers)"},
    StatusMessage{errSecParam, "One or more parameters passed to a function were not valid."},
    StatusMessage{errSecAllocate, "Failed to allocate memory."},
    StatusMessage{errSecCreateChainFailed,
                  "One or more certificates required to validate this certificate cannot be found."},
    StatusMessage{errSecUnknownFormat, "Unknown format in import."},
    StatusMessage{errSecNotSigner, "A certificate was not signed by its proposed parent."},
    StatusMessage{errSecDecode, "Unable to decode the provided data."},
    StatusMessage{errSecInvalidSignature, "An invalid signature was encountered."},
    StatusMessage{errSecInvalidValue, "An invalid value was detected."},
    StatusMessage{errSecVerifyFailed, "A cryptographic verification failure has occurred."},
    StatusMessage{errSecCertificateExpired, "An expired certificate was detected."},
    StatusMessage{errSecCertificateNotValidYet, "The certificate is not yet valid."},
    StatusMessage{errSecNotTrusted, "The trust policy was not trusted."},
    StatusMessage{errSecCSUnimplemented, "unimplemented code signing feature"},
    StatusMessage{errSecCSInvalidObjectRef, "invalid API object reference"},
    StatusMessage{errSecCSInvalidFlags, "invalid or inappropriate API flag(s) specified"},
    StatusMessage{errSecCSObjectRequired, "a required pointer argument was NULL"},
    StatusMessage{errSecCSStaticCodeNotFound, "cannot find code object on disk"},
    StatusMessage{errSecCSUnsupportedGuestAttributes, "cannot locate guests using this attribute set"},
    StatusMessage{errSecCSInvalidAttributeValues, "given attribute values are invalid"},
    StatusMessage{errSecCSNoSuchCode, "host has no guest with the requested attributes"},
    StatusMessage{errSecCSGuestInvalid, "code identity has been invalidated"},
    StatusMessage{errSecCSUnsigned, "code object is not signed at all"},
    StatusMessage{errSecCSSignatureFailed, "invalid signature (code or signature have been modified)"},
    StatusMessage{errSecCSSignatureNotVerifiable,
                  "the code cannot be read by the verifier (file system permissions etc.)"},
    StatusMessage{errSecCSSignatureUnsupported, "unsupported type or version of signature"},
    StatusMessage{errSecCSBadDictionaryFormat, "a required plist file or resource is malformed"},
    StatusMessage{errSecCSResourcesNotSealed, "resources are present but not sealed by signature"},
    StatusMessage{errSecCSResourcesNotFound, "code has no resources but signature indicates they must be present"},
    StatusMessage{errSecCSResourcesInvalid, "the sealed resource directory is invalid"},
    StatusMessage{errSecCSBadResource, "a sealed resource is missing or invalid"},
    StatusMessage{errSecCSReqInvalid, "invalid or corrupted code requirement(s)"},
    StatusMessage{errSecCSReqUnsupported, "unsupported type or version of code requirement(s)"},
    StatusMessage{errSecCSReqFailed, "code failed to satisfy specified code requirement(s)"},
    StatusMessage{errSecCSBadObjectFormat, "object file format unrecognized, invalid, or unsuitable"},
    StatusMessage{errSecCSInternalError, "internal error in Code Signing subsystem"},
    StatusMessage{errSecCSSignatureInvalid, "invalid or unsupported format for signature"},
    StatusMessage{errSecCSNotSupported, "operation inapplicable or not supported for this type of code"},
    StatusMessage{errSecCSStaticCodeChanged, "the code on disk does not match what is running"},
    StatusMessage{errSecCSNoMainExecutable, "the code has no main executable file"},
    StatusMessage{errSecCSBadBundleFormat, "bundle format unrecognized, invalid, or unsuitable"},
    StatusMessage{errSecCSResourceNotSupported,
                  "unsupported resource found (something not a directory, file or symlink)"},
    StatusMessage{errSecCSRegularFile,
                  "the main executable or Info.plist must be a regular file (no symlinks, etc.)"},
    StatusMessage{errSecCSTooBig, "code is too big for current signing format"},
    StatusMessage{errSecCSUnsupportedDigestAlgorithm, "signature digest algorithm(s) specified are not supported"},
    StatusMessage{errSecCSInvalidTeamIdentifier, "a Team Identifier string is invalid"},
    StatusMessage{errSecCSBadTeamIdentifier, "a Team Identifier is wrong or inappropriate"},
    // Keychain services.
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
    // Authorization services.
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

// Scans the table linearly on each call. A status with no row gives nullopt rather than a generic
// text, so each caller chooses its own fallback.
std::optional<std::string_view> ErrorMessage(OSStatus status) {
  auto it = std::find_if(kMessages.begin(), kMessages.end(),
                         [status](const StatusMessage& entry) { return entry.status == status; });
  if (it == kMessages.end()) return std::nullopt;
  return it->message;
}

std::string CopyErrorMessageString(OSStatus status) {
  // For a known status, returns a copy of its table text.
  if (auto message = ErrorMessage(status)) return std::string(*message);
  // For an unknown status the number stays visible: "OSStatus " followed by its decimal value,
  // e.g. "OSStatus 12345" for 12345 if no row holds that value.
  return cv::Format("OSStatus %d", status);
}

// The domain is kHVOSStatusErrorDomain and the code is the status itself; this is what
// error.is(kHVOSStatusErrorDomain, status) and error.code() check in the tests. The prefix is
// joined to the text with no separator, so a prefix of "signing: " with errSecCSUnsigned gives
// "signing: code object is not signed at all".
HVError OSStatusError(OSStatus status, std::string_view prefix) {
  return HVError::WithDescription(std::string(kHVOSStatusErrorDomain), status,
                                  std::string(prefix) + CopyErrorMessageString(status));
}

}  // namespace cv::security
