// X.509 certificates as the platform's certificate objects present them: DER in and out, the
// subject fields callers compare (common name, organisational unit), validity dates, digests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"

typedef struct x509_st X509;

namespace cv::security {

class Certificate {
 public:
  // Parses one DER certificate; nullopt with errSecUnknownFormat when the bytes are not one.
  static std::optional<Certificate> FromDER(std::span<const uint8_t> der, HVError* error = nullptr);
  // Every certificate of a PEM text, in order; nullopt when there is none or one is malformed.
  static std::optional<std::vector<Certificate>> AllFromPEM(std::string_view pem, HVError* error = nullptr);
  // A file of PEM certificates, or of one DER certificate.
  static std::optional<std::vector<Certificate>> LoadFile(const std::string& path, HVError* error = nullptr);
  // Takes a reference on an OpenSSL certificate.
  static Certificate FromNative(X509* certificate);

  cv::Data der() const;
  std::string pem() const;

  // Subject fields (the first value of each); nullopt when the subject has none.
  std::optional<std::string> commonName() const;
  std::optional<std::string> organizationalUnitName() const;
  std::optional<std::string> organizationName() const;
  // Every subject attribute in order, as (dotted OID, UTF-8 value).
  std::vector<std::pair<std::string, std::string>> subjectAttributes() const;
  // One-line RFC 2253 forms, for logs.
  std::string subjectSummary() const;
  std::string issuerSummary() const;

  // The serial number's big-endian magnitude bytes.
  cv::Data serialNumber() const;
  cv::Date validFrom() const;
  cv::Date validUntil() const;
  // Addresses in the subject's e-mail attribute and the alternative names.
  std::vector<std::string> emailAddresses() const;

  cv::Data sha1() const;
  cv::Data sha256() const;
  // The public key's external form: PKCS#1 RSAPublicKey for RSA, the uncompressed point for EC;
  // for other key types the SubjectPublicKeyInfo.
  cv::Data publicKeyData() const;
  cv::Data subjectPublicKeyInfo() const;

  bool isSelfIssued() const;
  bool isCertificateAuthority() const;

  X509* native() const { return certificate_.get(); }

  // Same DER bytes.
  bool operator==(const Certificate& other) const;

 private:
  explicit Certificate(std::shared_ptr<X509> certificate) : certificate_(std::move(certificate)) {}
  std::shared_ptr<X509> certificate_;
};

std::string Describe(const Certificate& certificate);

// PEM text of several certificates, one after the other.
std::string CertificatesPEM(std::span<const Certificate> certificates);

}  // namespace cv::security
