// Trust evaluation: does a certificate chain lead to an anchor the platform trusts, at a given date.
//
// The platform's anchors for signed code and packages are the PEM certificates in
// RootPath("/System/Library/Security/PlatformAnchors.pem"); they are read on each evaluation, so a
// root prepared by a test or the installer takes effect at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/security/certificate.h"

namespace cv::security {

// SecTrustResultType values.
enum class TrustResult : uint32_t {
  Invalid = 0,
  Proceed = 1,
  Deny = 3,
  Unspecified = 4,
  RecoverableTrustFailure = 5,
  FatalTrustFailure = 6,
  OtherError = 7,
};

inline bool IsTrusted(TrustResult result) {
  return result == TrustResult::Proceed || result == TrustResult::Unspecified;
}

std::string PlatformAnchorsPath();
// The platform anchors; an empty list and an error when the file is missing or malformed.
std::vector<Certificate> PlatformAnchors(HVError* error = nullptr);

class Trust {
 public:
  // `certificates`: the certificate to evaluate first, then any certificates that may help build
  // its chain, in any order. Anchors default to the platform anchors.
  explicit Trust(std::vector<Certificate> certificates);

  void setAnchors(std::vector<Certificate> anchors) { anchors_ = std::move(anchors); }
  // Evaluate at this date instead of now.
  void setVerifyDate(cv::Date date) { verifyDate_ = date; }
  // Validity periods are not checked when off (signatures made without a time stamp stay valid
  // after their certificate expires, as the platform's code-signing checks treat them).
  void setChecksValidityPeriod(bool checks) { checksValidityPeriod_ = checks; }

  // Unspecified when the chain leads to an anchor; otherwise RecoverableTrustFailure (or
  // FatalTrustFailure for a certificate list that cannot be evaluated at all) and an OSStatus
  // error: errSecCertificateExpired, errSecCertificateNotValidYet, errSecCreateChainFailed,
  // errSecInvalidSignature or errSecNotTrusted.
  TrustResult evaluate(HVError* error = nullptr);

  // The chain found by the last successful evaluation, leaf first, anchor last.
  const std::vector<Certificate>& chain() const { return chain_; }

 private:
  std::vector<Certificate> certificates_;
  std::optional<std::vector<Certificate>> anchors_;
  std::optional<cv::Date> verifyDate_;
  bool checksValidityPeriod_ = true;
  std::vector<Certificate> chain_;
};

}  // namespace cv::security
