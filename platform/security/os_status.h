// OSStatus codes of the Security framework (code signing, certificates, keychains, authorization)
// with the platform's messages: one table, as SecCopyErrorMessageString has one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace cv::security {

using OSStatus = int32_t;

enum : OSStatus {
  errSecSuccess = 0,
  errSecUnimplemented = -4,
  errSecIO = -36,
  errSecParam = -50,
  errSecAllocate = -108,
  errSecCreateChainFailed = -25318,
  errSecUnknownFormat = -25257,
  errSecNotSigner = -26267,
  errSecDecode = -26275,
  errSecInvalidSignature = -67688,
  errSecInvalidValue = -67694,
  errSecVerifyFailed = -67808,
  errSecCertificateExpired = -67818,
  errSecCertificateNotValidYet = -67819,
  errSecNotTrusted = -67843,

  // Code signing.
  errSecCSUnimplemented = -67072,
  errSecCSInvalidObjectRef = -67071,
  errSecCSInvalidFlags = -67070,
  errSecCSObjectRequired = -67069,
  errSecCSStaticCodeNotFound = -67068,
  errSecCSUnsupportedGuestAttributes = -67067,
  errSecCSInvalidAttributeValues = -67066,
  errSecCSNoSuchCode = -67065,
  errSecCSGuestInvalid = -67063,
  errSecCSUnsigned = -67062,
  errSecCSSignatureFailed = -67061,
  errSecCSSignatureNotVerifiable = -67060,
  errSecCSSignatureUnsupported = -67059,
  errSecCSBadDictionaryFormat = -67058,
  errSecCSResourcesNotSealed = -67057,
  errSecCSResourcesNotFound = -67056,
  errSecCSResourcesInvalid = -67055,
  errSecCSBadResource = -67054,
  errSecCSReqInvalid = -67052,
  errSecCSReqUnsupported = -67051,
  errSecCSReqFailed = -67050,
  errSecCSBadObjectFormat = -67049,
  errSecCSInternalError = -67048,
  errSecCSSignatureInvalid = -67045,
  errSecCSNotSupported = -67037,
  errSecCSStaticCodeChanged = -67034,
  errSecCSNoMainExecutable = -67029,
  errSecCSBadBundleFormat = -67028,
  errSecCSResourceNotSupported = -67016,
  errSecCSRegularFile = -67015,
  errSecCSTooBig = -67004,
  errSecCSUnsupportedDigestAlgorithm = -67000,
  errSecCSInvalidTeamIdentifier = -66998,
  errSecCSBadTeamIdentifier = -66997,

  // Keychain services.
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

  // Authorization services.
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

// The platform's message for a status, or nullopt for a status this layer does not know.
std::optional<std::string_view> ErrorMessage(OSStatus status);

// Like SecCopyErrorMessageString: the message, or "OSStatus <n>" for an unknown status.
std::string CopyErrorMessageString(OSStatus status);

// An error in the OSStatus domain whose description is `prefix` followed by the status message
// (for example "SecStaticCodeCheckValidity: code object is not signed at all").
HVError OSStatusError(OSStatus status, std::string_view prefix = {});

}  // namespace cv::security
