/*
 * Checks one archive signature. verifyData reads the signed bytes and the signature bytes from the
 * archive and hands them to the RSA or CMS check according to the signature's type, while
 * verifyTrustWithDate evaluates the certificate chain on its own. All three paths go through
 * certificates(), which decodes the DER blobs once and caches them, so the first certificate of
 * that cached list is the key and identity every check uses.
 */
#include "modules/xar_signature.h"

#include "platform/security/cms.h"
#include "platform/security/os_status.h"
#include "platform/security/trust.h"

namespace {

using cv::security::OSStatusError;

// The digest an input of this length is, for the digest form of the RSA check.
std::string_view DigestNameForLength(size_t length) {
  // Maps digest byte lengths to digest names: a 32-byte input names sha256, 48 names sha384, 64
  // names sha512 and 16 names md5. Any other length, such as a 20-byte input, falls to sha1.
  switch (length) {
    case 16: return "md5";
    case 32: return "sha256";
    case 48: return "sha384";
    case 64: return "sha512";
    default: return "sha1";
  }
}

}  // namespace

std::shared_ptr<HVXARSignature> HVXARSignature::initWithXARSignature(std::shared_ptr<const cv::xar::Archive> archive,
                                                                     const cv::xar::Signature* sig) {
  if (!archive || !sig || sig->type.empty()) return nullptr;
  return std::shared_ptr<HVXARSignature>(new HVXARSignature(std::move(archive), sig));
}

const std::vector<HVCertificate>& HVXARSignature::certificates() {
  // call_once makes the decode run on the first call only. A certificate whose DER fails to parse
  // is dropped, so the list can be shorter than the archive's or even empty.
  std::call_once(certificatesOnce_, [this] {
    for (const cv::Data& der : sig_->certificates) {
      if (auto certificate = HVCertificate::initWithData(der)) certificates_.push_back(std::move(*certificate));
    }
  });
  return certificates_;
}

bool HVXARSignature::verifyData(HVError* error, std::optional<cv::Date> trustDate) {
  cv::Data signedData;
  cv::Data signatureData;
  if (!archive_->copySignedData(*sig_, &signedData, &signatureData, error)) return false;
  if (type() == kHVXARSignatureTypeRSA) return verifyRSASignedData(signedData, signatureData, error);
  if (type() == kHVXARSignatureTypeCMS) return verifyCMSSignedData(signedData, signatureData, error, trustDate);
  // A type other than RSA or CMS is reported as errSecUnimplemented rather than as a failed check.
  HVSetError(error, OSStatusError(cv::security::errSecUnimplemented));
  return false;
}

bool HVXARSignature::verifyRSASignedData(const cv::Data& signedData, const cv::Data& signatureData, HVError* error) {
  HVError digestError;
  // Each attempt writes to its own error, so the first failure survives until the choice below is
  // made.
  if (verifyRSASignedData(signedData, signatureData, cv::security::SignedInput::Digest, &digestError)) return true;
  HVError messageError;
  if (verifyRSASignedData(signedData, signatureData, cv::security::SignedInput::Message, &messageError)) return true;
  // The message attempt's error is reported when it set one (non-empty domain); otherwise the
  // digest attempt's error is used.
  HVSetError(error, messageError.domain().empty() ? digestError : messageError);
  return false;
}

bool HVXARSignature::verifyRSASignedData(const cv::Data& signedData, const cv::Data& signatureData,
                                         cv::security::SignedInput inputType, HVError* error) {
  const auto& chain = certificates();
  // With no readable certificate there is no key to check with, so the caller sees errSecParam.
  if (chain.empty()) {
    HVSetError(error, OSStatusError(cv::security::errSecParam));
    return false;
  }
  // Without a digest type the platform's verify transform hashes messages with SHA-1; a digest
  // input is taken as the digest its length names.
  std::string_view digest = inputType == cv::security::SignedInput::Digest ? DigestNameForLength(signedData.size())
                                                                           : std::string_view("sha1");
  HVError verifyError;
  auto verified = cv::security::VerifySignature(chain.front().certificate(), digest, inputType, signedData,
                                                signatureData, &verifyError);
  // An empty optional means the check itself could not run and verifyError explains why. A present
  // false means the signature did not match, which is reported as errSecVerifyFailed.
  if (verified && *verified) return true;
  HVSetError(error, verified ? OSStatusError(cv::security::errSecVerifyFailed) : verifyError);
  return false;
}

bool HVXARSignature::verifyCMSSignedData(const cv::Data& signedData, const cv::Data& signatureData, HVError* error,
                                         std::optional<cv::Date> trustDate) {
  auto message = cv::security::CMSSignedData::Decode(signatureData, std::span<const uint8_t>(signedData), error);
  if (!message) return false;
  size_t count = message->signerCount();
  if (count == 0) {
    HVSetError(error, OSStatusError(cv::security::errSecVerifyFailed));
    return false;
  }
  const auto& chain = certificates();
  bool signedByFirstCertificate = false;
  // Each signer's chain is evaluated at trustDate. The first signer that does not hold ends the
  // check, so one bad signer fails the whole message even when another signer is valid.
  for (size_t index = 0; index < count; ++index) {
    cv::security::CMSSigner signer = message->signerStatus(index, true, trustDate);
    if (signer.status != cv::security::CMSSignerStatus::Valid) {
      cv::security::OSStatus status = cv::security::errSecInvalidSignature;
      // A certificate failure keeps the trust result when it names one and otherwise becomes
      // errSecNotTrusted. Every other non-valid status becomes errSecInvalidSignature.
      if (signer.status == cv::security::CMSSignerStatus::InvalidCert) {
        status = signer.certificateVerifyResult != cv::security::errSecSuccess ? signer.certificateVerifyResult
                                                                               : cv::security::errSecNotTrusted;
      }
      HVSetError(error, OSStatusError(status));
      return false;
    }
    // Matching is done against the cached first certificate. A message signed only by other
    // certificates passes the signer loop but fails below.
    if (!chain.empty() && signer.certificate && *signer.certificate == chain.front().certificate()) {
      signedByFirstCertificate = true;
    }
  }
  if (!signedByFirstCertificate) {
    HVSetError(error, OSStatusError(cv::security::errSecVerifyFailed));
    return false;
  }
  return true;
}

bool HVXARSignature::verifyTrustWithDate(const std::optional<cv::Date>& date, HVError* error) {
  std::vector<cv::security::Certificate> chain;
  for (const HVCertificate& certificate : certificates()) chain.push_back(certificate.certificate());
  cv::security::Trust trust(std::move(chain));
  if (date) trust.setVerifyDate(*date);
  HVError trustError;
  // An untrusted result that carries no error of its own is reported as errSecNotTrusted.
  if (cv::security::IsTrusted(trust.evaluate(&trustError))) return true;
  HVSetError(error, trustError.domain().empty() ? OSStatusError(cv::security::errSecNotTrusted) : trustError);
  return false;
}
