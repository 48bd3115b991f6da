// CMS (PKCS#7) signed data: decoding with per-signer status, as the platform's CMS decoder reports
// it, and detached signing for the code signer and the package tools.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/security/certificate.h"
#include "platform/security/os_status.h"
#include "platform/security/private_key.h"

typedef struct CMS_ContentInfo_st CMS_ContentInfo;

namespace cv::security {

// CMSSignerStatus values.
enum class CMSSignerStatus : uint32_t {
  Unsigned = 0,
  Valid = 1,
  NeedsDetachedContent = 2,
  InvalidSignature = 3,
  InvalidCert = 4,
  InvalidIndex = 5,
};

struct CMSSigner {
  CMSSignerStatus status = CMSSignerStatus::Unsigned;
  // The signer's certificate, when the message carries it.
  std::optional<Certificate> certificate;
  // The trust evaluation's status: errSecSuccess when trusted or not evaluated.
  OSStatus certificateVerifyResult = errSecSuccess;
};

class CMSSignedData {
 public:
  // Decodes a DER CMS signed-data message. `detachedContent` is the signed content when the
  // message does not carry it. nullopt with errSecDecode for anything else.
  static std::optional<CMSSignedData> Decode(std::span<const uint8_t> der,
                                             std::optional<std::span<const uint8_t>> detachedContent,
                                             HVError* error = nullptr);

  size_t signerCount() const;
  // Every certificate the message carries, in message order.
  const std::vector<Certificate>& certificates() const { return certificates_; }

  // The status of one signer: its signature over the content, and with `evaluateTrust` its
  // certificate's chain against the platform anchors (at `verifyDate`, default now) under the
  // basic X.509 policy. An index past the last signer gives InvalidIndex.
  CMSSigner signerStatus(size_t index, bool evaluateTrust, std::optional<cv::Date> verifyDate = std::nullopt) const;

  // The certificates of signer `index` ordered as a chain (signer first, then each issuer found
  // among the message's certificates).
  std::vector<Certificate> signerChain(size_t index) const;

 private:
  CMSSignedData() = default;
  std::shared_ptr<CMS_ContentInfo> message_;
  std::vector<Certificate> certificates_;
  std::vector<CMSSignerStatus> signatureStatus_;  // per signer, computed at decoding
  std::vector<std::optional<Certificate>> signers_;
};

// A detached signature over `content`: SHA-256, signed attributes, the signer's certificate and
// `chain` included. nullopt with an OSStatus error when the key does not match the certificate or
// signing fails.
std::optional<cv::Data> SignDetached(std::span<const uint8_t> content, const PrivateKey& key,
                                     const Certificate& signer, std::span<const Certificate> chain,
                                     HVError* error = nullptr);

}  // namespace cv::security
