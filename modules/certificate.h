// HVCertificate: one X.509 certificate of a package signature, with the fields the package checks
// compare (organisational unit, validity) and the digests and key data callers display.
//
// `allValues` is built once at creation in the shape of the platform's certificate values: a
// dictionary keyed by field identifier whose entries hold "label", "localized label", "type" and
// "value". The subject is a "section" of (attribute OID, text) entries; the validity dates are
// numbers of seconds since 1 January 2001.
//
// Immutable after creation; copies share the certificate.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"
#include "platform/security/certificate.h"

// Field identifiers of `allValues`.
inline constexpr std::string_view kHVCertificateSerialNumberKey = "2.16.840.1.113741.2.1.1.1.3";
inline constexpr std::string_view kHVCertificateIssuerNameKey = "2.16.840.1.113741.2.1.1.1.5";
inline constexpr std::string_view kHVCertificateNotBeforeKey = "2.16.840.1.113741.2.1.1.1.6";
inline constexpr std::string_view kHVCertificateNotAfterKey = "2.16.840.1.113741.2.1.1.1.7";
inline constexpr std::string_view kHVCertificateSubjectNameKey = "2.16.840.1.113741.2.1.1.1.8";
inline constexpr std::string_view kHVCertificatePublicKeyKey = "2.16.840.1.113741.2.1.1.1.10";
inline constexpr std::string_view kHVCertificateEmailAddressesKey = "1.2.840.113549.1.9.1";
// Entry keys.
inline constexpr std::string_view kHVCertificatePropertyLabel = "label";
inline constexpr std::string_view kHVCertificatePropertyLocalizedLabel = "localized label";
inline constexpr std::string_view kHVCertificatePropertyType = "type";
inline constexpr std::string_view kHVCertificatePropertyValue = "value";

class HVCertificate {
 public:
  // initWithCertificate: nil for nil.
  static std::optional<HVCertificate> initWithCertificate(const std::optional<cv::security::Certificate>& certificate);
  // initWithData: DER bytes; nil when they are not one certificate.
  static std::optional<HVCertificate> initWithData(const cv::Data& data);

  const cv::security::Certificate& certificate() const { return certificate_; }
  const cv::Dictionary& allValues() const { return *allValues_; }

  cv::Data certificateData() const { return certificate_.der(); }
  // The key as a whole (DER SubjectPublicKeyInfo) and its external representation (PKCS#1
  // RSAPublicKey for RSA, the uncompressed point for EC).
  cv::Data publicKey() const { return certificate_.subjectPublicKeyInfo(); }
  cv::Data publicKeyData() const { return certificate_.publicKeyData(); }
  std::optional<std::string> commonName() const;
  // Upper-case hexadecimal bytes separated by spaces ("01 A4 7F").
  std::optional<std::string> serialNumber() const;
  std::optional<std::string> organizationalUnitName() const;
  std::optional<cv::Date> validFrom() const;
  std::optional<cv::Date> validUntil() const;
  std::vector<std::string> emailAddresses() const;
  cv::Data SHA1() const { return certificate_.sha1(); }
  cv::Data SHA256() const { return certificate_.sha256(); }

 private:
  explicit HVCertificate(cv::security::Certificate certificate);
  // The "value" of a field of allValues, or nullptr.
  const cv::Value* fieldValue(std::string_view key) const;
  std::optional<std::string> subjectAttribute(std::string_view oid) const;
  std::optional<cv::Date> dateField(std::string_view key) const;

  cv::security::Certificate certificate_;
  std::shared_ptr<const cv::Dictionary> allValues_;
};

std::string Describe(const HVCertificate& certificate);
