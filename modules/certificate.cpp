/*
 * Wraps a platform certificate and, once at construction, flattens its subject, issuer, serial
 * number, validity dates, public key and any email addresses into a dictionary of property
 * entries. Each entry holds a label, a localized label, a type and a value. The common name, unit,
 * serial number and dates are then read back out of that dictionary through fieldValue. The DER
 * bytes, digests, key data and email list come straight from the wrapped certificate. Dates are
 * stored as seconds since 2001 and shifted back to 1970 on read.
 */
#include "modules/certificate.h"

#include <cmath>

#include "platform/core/format.h"

namespace {

// Seconds between 1 January 1970 and 1 January 2001, the reference date of the validity fields.
constexpr double kReferenceDateOffset = 978307200;

// Unknown identifiers fall through unchanged, so the returned view may alias the caller's string;
// Property copies it into a std::string straight away.
std::string_view AttributeLabel(std::string_view oid) {
  if (oid == "2.5.4.3") return "Common Name";
  if (oid == "2.5.4.11") return "Organizational Unit";
  if (oid == "2.5.4.10") return "Organization";
  if (oid == "2.5.4.6") return "Country";
  if (oid == "2.5.4.7") return "Locality";
  if (oid == "2.5.4.8") return "State/Province";
  if (oid == "2.5.4.5") return "Serial Number";
  if (oid == "1.2.840.113549.1.9.1") return "Email Address";
  if (oid == "0.9.2342.19200300.100.1.1") return "User ID";
  return oid;
}

cv::Value Property(std::string_view label, std::string_view type, cv::Value value) {
  return cv::Dictionary{
      {std::string(kHVCertificatePropertyLabel), std::string(label)},
      {std::string(kHVCertificatePropertyLocalizedLabel), std::string(label)},
      {std::string(kHVCertificatePropertyType), std::string(type)},
      {std::string(kHVCertificatePropertyValue), std::move(value)},
  };
}

// Puts a space before every byte but the first, so n bytes give 3n-1 characters: {0x01, 0xA4,
// 0x7F} becomes "01 A4 7F", and no bytes give an empty string.
std::string SpacedHex(const cv::Data& bytes) {
  std::string text;
  for (uint8_t byte : bytes) {
    if (!text.empty()) text += ' ';
    text += cv::Format("%02X", byte);
  }
  return text;
}

// Subject entries end up with the identifier under label and the readable name under localized
// label, because Property fills both with the readable name and the next step overwrites one. The
// email section is added only when the certificate has addresses. A notBefore of 1600000000
// seconds since 1970 is stored as 621692800.
cv::Dictionary CopyValues(const cv::security::Certificate& certificate) {
  cv::Array subject;
  for (const auto& [oid, text] : certificate.subjectAttributes()) {
    cv::Value entry = Property(AttributeLabel(oid), "string", text);
    // Entries of a name are labelled with the attribute's identifier, which is what callers match.
    (*entry.dictionary())[std::string(kHVCertificatePropertyLabel)] = oid;
    subject.push_back(std::move(entry));
  }
  cv::Array emails;
  for (const std::string& address : certificate.emailAddresses()) emails.push_back(address);

  cv::Dictionary values;
  values[std::string(kHVCertificateSubjectNameKey)] = Property("Subject Name", "section", std::move(subject));
  values[std::string(kHVCertificateIssuerNameKey)] = Property("Issuer Name", "string", certificate.issuerSummary());
  values[std::string(kHVCertificateSerialNumberKey)] =
      Property("Serial Number", "string", SpacedHex(certificate.serialNumber()));
  values[std::string(kHVCertificateNotBeforeKey)] =
      Property("Not Valid Before", "number", certificate.validFrom().secondsSince1970 - kReferenceDateOffset);
  values[std::string(kHVCertificateNotAfterKey)] =
      Property("Not Valid After", "number", certificate.validUntil().secondsSince1970 - kReferenceDateOffset);
  values[std::string(kHVCertificatePublicKeyKey)] = Property("Public Key Data", "data", certificate.publicKeyData());
  if (!emails.empty()) {
    values[std::string(kHVCertificateEmailAddressesKey)] = Property("Email Addresses", "section", std::move(emails));
  }
  return values;
}

}  // namespace

// allValues_ is built from the member certificate_, not from the parameter, which has already been
// moved from; this relies on certificate_ being declared before allValues_.
HVCertificate::HVCertificate(cv::security::Certificate certificate)
    : certificate_(std::move(certificate)),
      allValues_(std::make_shared<const cv::Dictionary>(CopyValues(certificate_))) {}

std::optional<HVCertificate> HVCertificate::initWithCertificate(
    const std::optional<cv::security::Certificate>& certificate) {
  if (!certificate) return std::nullopt;
  return HVCertificate(*certificate);
}

std::optional<HVCertificate> HVCertificate::initWithData(const cv::Data& data) {
  auto certificate = cv::security::Certificate::FromDER(data);
  if (!certificate) return std::nullopt;
  return HVCertificate(std::move(*certificate));
}

const cv::Value* HVCertificate::fieldValue(std::string_view key) const {
  auto field = allValues_->find(key);
  if (field == allValues_->end()) return nullptr;
  const cv::Dictionary* entry = field->second.dictionary();
  if (!entry) return nullptr;
  auto value = entry->find(kHVCertificatePropertyValue);
  return value == entry->end() ? nullptr : &value->second;
}

// Scans the subject section in order and returns the first entry whose label equals oid and whose
// value is a string. A matching entry with a non-string value is skipped, so with repeated
// attributes the earliest string wins.
std::optional<std::string> HVCertificate::subjectAttribute(std::string_view oid) const {
  const cv::Value* subject = fieldValue(kHVCertificateSubjectNameKey);
  if (!subject || !subject->array()) return std::nullopt;
  for (const cv::Value& entry : *subject->array()) {
    const cv::Dictionary* fields = entry.dictionary();
    if (!fields) continue;
    auto label = fields->find(kHVCertificatePropertyLabel);
    auto value = fields->find(kHVCertificatePropertyValue);
    if (label == fields->end() || value == fields->end() || label->second.stringValue() != oid) continue;
    if (value->second.string()) return *value->second.string();
  }
  return std::nullopt;
}

// Undoes the 2001 shift, so a stored 621692800 comes back as 1600000000. A missing field, a
// non-real value, or an infinite or NaN number gives nullopt.
std::optional<cv::Date> HVCertificate::dateField(std::string_view key) const {
  const cv::Value* value = fieldValue(key);
  if (!value) return std::nullopt;
  auto seconds = value->real();
  if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
  return cv::Date{*seconds + kReferenceDateOffset};
}

std::optional<std::string> HVCertificate::commonName() const { return subjectAttribute("2.5.4.3"); }

std::optional<std::string> HVCertificate::organizationalUnitName() const { return subjectAttribute("2.5.4.11"); }

std::optional<std::string> HVCertificate::serialNumber() const {
  const cv::Value* value = fieldValue(kHVCertificateSerialNumberKey);
  if (!value || !value->string()) return std::nullopt;
  return *value->string();
}

std::optional<cv::Date> HVCertificate::validFrom() const { return dateField(kHVCertificateNotBeforeKey); }
std::optional<cv::Date> HVCertificate::validUntil() const { return dateField(kHVCertificateNotAfterKey); }

// Taken from the certificate itself, so it still answers when the list is empty and the email
// section was left out of allValues.
std::vector<std::string> HVCertificate::emailAddresses() const { return certificate_.emailAddresses(); }

std::string Describe(const HVCertificate& certificate) { return Describe(certificate.certificate()); }
