// HVXARSignature: one signature of a package archive and the checks made on it: the cryptographic
// check of the signed data (RSA or CMS) and the trust check of its certificate chain.
//
// What a signature signs is the archive's TOC checksum, which in turn covers every file checksum,
// so a signature that holds vouches for the whole table of contents.
//
// An object is used by one thread at a time; it keeps its archive open while it lives.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "modules/certificate.h"
#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/security/signature_verify.h"
#include "platform/xar/archive.h"

inline constexpr std::string_view kHVXARSignatureTypeRSA = "RSA";
inline constexpr std::string_view kHVXARSignatureTypeCMS = "CMS";

class HVXARSignature {
 public:
  // initWithXARSignature: nil for a nil handle or a signature without a type. `sig` belongs to
  // `archive`.
  static std::shared_ptr<HVXARSignature> initWithXARSignature(std::shared_ptr<const cv::xar::Archive> archive,
                                                              const cv::xar::Signature* sig);

  const cv::xar::Signature& sig() const { return *sig_; }
  // As the archive names it: "RSA" and "CMS" are the recognised ones.
  const std::string& type() const { return sig_->type; }
  // The signature's X.509 certificates in archive order (leaf first), read on first use; a
  // certificate that cannot be read is left out.
  const std::vector<HVCertificate>& certificates();

  // The signed data and signature bytes, checked with the RSA check or the CMS check by type.
  // `trustDate` is when the CMS signers' certificates are evaluated (unset: now).
  bool verifyData(HVError* error = nullptr, std::optional<cv::Date> trustDate = std::nullopt);

  // The chain of certificates() against the platform anchors under the basic X.509 policy, at
  // `date` (unset: now).
  bool verifyTrustWithDate(const std::optional<cv::Date>& date, HVError* error = nullptr);

  // The first certificate's key over the signed data: first taken as a digest, then as the message.
  bool verifyRSASignedData(const cv::Data& signedData, const cv::Data& signatureData, HVError* error = nullptr);
  bool verifyRSASignedData(const cv::Data& signedData, const cv::Data& signatureData,
                           cv::security::SignedInput inputType, HVError* error = nullptr);

  // A detached CMS message over the signed data. Every signer must hold with a trusted chain, and
  // the signature's first certificate must be one of the signers: that certificate is the one the
  // trust and identity checks look at, so it has to be the one that really signed.
  bool verifyCMSSignedData(const cv::Data& signedData, const cv::Data& signatureData, HVError* error = nullptr,
                           std::optional<cv::Date> trustDate = std::nullopt);

 private:
  HVXARSignature(std::shared_ptr<const cv::xar::Archive> archive, const cv::xar::Signature* sig)
      : archive_(std::move(archive)), sig_(sig) {}

  std::shared_ptr<const cv::xar::Archive> archive_;
  const cv::xar::Signature* sig_;
  std::once_flag certificatesOnce_;
  std::vector<HVCertificate> certificates_;
};
