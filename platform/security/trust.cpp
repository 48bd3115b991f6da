/*
 * Decides whether a certificate list chains to a trusted anchor by running OpenSSL's X509
 * verification, and turns OpenSSL verify errors into OSStatus codes. A Trust keeps the
 * certificates, optional explicit anchors, an optional verification date and a validity-period
 * flag; the setters only take effect on the next evaluate call. evaluate builds a fresh store from
 * the anchors, passes every certificate after the first as an untrusted intermediate, and verifies
 * the first. On success it copies the built chain into chain_.
 */
#include "platform/security/trust.h"

#include <openssl/err.h>

#include <cmath>

#include "platform/core/root_path.h"
#include "platform/security/openssl_support.h"
#include "platform/security/os_status.h"

namespace cv::security {

namespace {

// Any verify code not listed here falls through to errSecNotTrusted, so a caller can only tell
// apart expiry, not-yet-valid, missing issuer and bad signature.
OSStatus StatusForVerifyError(int code) {
  switch (code) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return errSecCertificateExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return errSecCertificateNotValidYet;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      return errSecCreateChainFailed;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return errSecInvalidSignature;
    default:
      return errSecNotTrusted;
  }
}

}  // namespace

std::string PlatformAnchorsPath() { return RootPath("/System/Library/Security/PlatformAnchors.pem"); }

// When loading fails, LoadFile sets the error and the caller still gets an empty vector rather
// than an optional.
std::vector<Certificate> PlatformAnchors(HVError* error) {
  auto anchors = Certificate::LoadFile(PlatformAnchorsPath(), error);
  return anchors ? std::move(*anchors) : std::vector<Certificate>{};
}

Trust::Trust(std::vector<Certificate> certificates) : certificates_(std::move(certificates)) {}

TrustResult Trust::evaluate(HVError* error) {
  // Cleared first so that any failed evaluation leaves chain() empty instead of showing an earlier
  // result.
  chain_.clear();
  if (certificates_.empty()) {
    HVSetError(error, OSStatusError(errSecParam));
    return TrustResult::FatalTrustFailure;
  }
  // PlatformAnchors is called without an error pointer here, so an unreadable anchors file is not
  // reported; the store is simply left with no anchors.
  std::vector<Certificate> anchors = anchors_ ? *anchors_ : PlatformAnchors();

  ossl::StorePtr store(X509_STORE_new());
  ossl::X509StackPtr untrusted(sk_X509_new_null());
  ossl::StoreContextPtr context(X509_STORE_CTX_new());
  if (!store || !untrusted || !context) {
    HVSetError(error, OSStatusError(errSecAllocate));
    return TrustResult::OtherError;
  }
  for (const Certificate& anchor : anchors) X509_STORE_add_cert(store.get(), anchor.native());
  ERR_clear_error();  // duplicate anchors are reported, and harmless
  // Index 0 is the leaf handed to X509_STORE_CTX_init; the rest only help build the path. Each is
  // given an extra reference, so the stack holds one of its own.
  for (size_t i = 1; i < certificates_.size(); ++i) {
    X509_up_ref(certificates_[i].native());
    sk_X509_push(untrusted.get(), certificates_[i].native());
  }
  if (X509_STORE_CTX_init(context.get(), store.get(), certificates_.front().native(), untrusted.get()) != 1) {
    ERR_clear_error();
    HVSetError(error, OSStatusError(errSecAllocate));
    return TrustResult::OtherError;
  }
  X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
  // Turning validity checks off wins over a verify date: the date is ignored while
  // checksValidityPeriod_ is false.
  if (!checksValidityPeriod_) {
    X509_VERIFY_PARAM_set_flags(parameters, X509_V_FLAG_NO_CHECK_TIME);
  } else if (verifyDate_) {
    // floor rounds toward the earlier second, e.g. 1700000000.9 becomes 1700000000 and -0.5
    // becomes -1.
    X509_VERIFY_PARAM_set_time(parameters, static_cast<time_t>(std::floor(verifyDate_->secondsSince1970)));
  }

  int verified = X509_verify_cert(context.get());
  ERR_clear_error();
  if (verified != 1) {
    HVSetError(error, OSStatusError(StatusForVerifyError(X509_STORE_CTX_get_error(context.get()))));
    return TrustResult::RecoverableTrustFailure;
  }
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
  // The chain runs leaf first, anchor last, as OpenSSL built it.
  for (int i = 0; i < sk_X509_num(chain); ++i) chain_.push_back(Certificate::FromNative(sk_X509_value(chain, i)));
  return TrustResult::Unspecified;
}

}  // namespace cv::security
