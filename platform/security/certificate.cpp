/*
 * Wraps an OpenSSL X509 in a Certificate that shares ownership through a shared_ptr with X509_free
 * as its deleter, so copies share one parsed certificate. FromDER, AllFromPEM and LoadFile parse
 * input and report a parse failure as OSStatusError(errSecUnknownFormat) through HVSetError, or
 * pass on fs::ReadFile's error. FromNative adopts an existing X509. The accessors read subject and
 * issuer names, serial, validity, digests and key encodings, and return empty values when OpenSSL
 * fails. Failure paths clear OpenSSL's error queue so stale entries don't reach later calls.
 */
#include "platform/security/certificate.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "platform/fs/files.h"
#include "platform/security/openssl_support.h"
#include "platform/security/os_status.h"

namespace cv::security {

namespace ossl {

// ERR_get_error pops the oldest queued error, and ERR_error_string_n truncates its text to fit 256
// bytes. The rest of the queue is dropped, and an empty queue gives an empty string.
std::string LastErrorText() {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  }
  ERR_clear_error();
  return text;
}

}  // namespace ossl

namespace {

// 4u << 20 is 4,194,304 bytes, the limit passed to fs::ReadFile.
constexpr size_t kMaxCertificateFile = 4u << 20;

std::shared_ptr<X509> Own(X509* certificate) { return std::shared_ptr<X509>(certificate, X509_free); }

std::optional<std::string> NameEntry(const X509_NAME* name, int nid) {
  // The search starts at -1, so only the first entry for nid is read.
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return std::nullopt;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  // ASN1_STRING_to_UTF8 allocates the buffer, which is copied into text and freed below; a
  // negative length means the conversion failed.
  int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return std::nullopt;
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

std::string NameSummary(const X509_NAME* name) {
  ossl::BIOPtr bio(BIO_new(BIO_s_mem()));
  // Without ASN1_STRFLGS_ESC_MSB, bytes with the top bit set print as UTF-8 instead of as escapes.
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) return {};
  cv::Data bytes = ossl::BIOContents(bio.get());
  return std::string(bytes.begin(), bytes.end());
}

cv::Date ToDate(const ASN1_TIME* time) {
  struct tm parts {};
  if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return {};
  // timegm reads the broken-down time as UTC, the zone of certificate times; a failure yields a
  // default Date.
  return cv::Date{static_cast<double>(timegm(&parts))};
}

cv::Data Digest(X509* certificate, const EVP_MD* type) {
  // EVP_MAX_MD_SIZE fits any digest; length comes back as 20 for SHA-1 and 32 for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, type, digest, &length) != 1) return {};
  return cv::Data(digest, digest + length);
}

}  // namespace

std::optional<Certificate> Certificate::FromDER(std::span<const uint8_t> der, HVError* error) {
  const unsigned char* cursor = der.data();
  X509* certificate = der.empty() ? nullptr : d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  // Trailing bytes mean this was not (only) a certificate.
  if (certificate && cursor != der.data() + der.size()) {
    X509_free(certificate);
    certificate = nullptr;
  }
  if (!certificate) {
    ERR_clear_error();
    HVSetError(error, OSStatusError(errSecUnknownFormat));
    return std::nullopt;
  }
  return Certificate(Own(certificate));
}

std::optional<std::vector<Certificate>> Certificate::AllFromPEM(std::string_view pem, HVError* error) {
  ossl::BIOPtr bio = ossl::MemoryBIO({reinterpret_cast<const uint8_t*>(pem.data()), pem.size()});
  std::vector<Certificate> certificates;
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certificates.push_back(Certificate(Own(certificate)));
  }
  // The loop ends on "no start line" after the last certificate; anything else is a broken block.
  unsigned long reason = ERR_peek_last_error();
  bool cleanEnd = ERR_GET_LIB(reason) == ERR_LIB_PEM && ERR_GET_REASON(reason) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  // For example, two certificates followed by plain text end on "no start line" and are kept. A
  // damaged third block discards all three. Input with no certificate fails even on a clean end.
  if (certificates.empty() || (reason != 0 && !cleanEnd)) {
    HVSetError(error, OSStatusError(errSecUnknownFormat));
    return std::nullopt;
  }
  return certificates;
}

std::optional<std::vector<Certificate>> Certificate::LoadFile(const std::string& path, HVError* error) {
  auto bytes = fs::ReadFile(path, error, kMaxCertificateFile);
  if (!bytes) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // "-----BEGIN" anywhere in the file selects PEM parsing; otherwise the whole file must be one
  // DER certificate.
  if (text.find("-----BEGIN") != std::string_view::npos) return AllFromPEM(text, error);
  auto certificate = FromDER(*bytes, error);
  if (!certificate) return std::nullopt;
  return std::vector<Certificate>{*certificate};
}

Certificate Certificate::FromNative(X509* certificate) {
  // Own will free the pointer, so one reference is added and the caller keeps its own.
  X509_up_ref(certificate);
  return Certificate(Own(certificate));
}

cv::Data Certificate::der() const {
  unsigned char* bytes = nullptr;
  // With bytes null, i2d_X509 allocates the output buffer, which is freed after copying.
  int length = i2d_X509(certificate_.get(), &bytes);
  if (length <= 0) return {};
  cv::Data data(bytes, bytes + length);
  OPENSSL_free(bytes);
  return data;
}

std::string Certificate::pem() const {
  ossl::BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate_.get()) != 1) return {};
  cv::Data bytes = ossl::BIOContents(bio.get());
  return std::string(bytes.begin(), bytes.end());
}

std::optional<std::string> Certificate::commonName() const {
  return NameEntry(X509_get_subject_name(certificate_.get()), NID_commonName);
}

std::optional<std::string> Certificate::organizationalUnitName() const {
  return NameEntry(X509_get_subject_name(certificate_.get()), NID_organizationalUnitName);
}

std::optional<std::string> Certificate::organizationName() const {
  return NameEntry(X509_get_subject_name(certificate_.get()), NID_organizationName);
}

std::vector<std::pair<std::string, std::string>> Certificate::subjectAttributes() const {
  std::vector<std::pair<std::string, std::string>> attributes;
  const X509_NAME* name = X509_get_subject_name(certificate_.get());
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    char oid[128];
    if (OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(entry), 1) <= 0) continue;
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (length < 0) continue;
    attributes.emplace_back(oid, std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(length)));
    OPENSSL_free(utf8);
  }
  return attributes;
}

std::string Certificate::subjectSummary() const { return NameSummary(X509_get_subject_name(certificate_.get())); }

std::string Certificate::issuerSummary() const { return NameSummary(X509_get_issuer_name(certificate_.get())); }

cv::Data Certificate::serialNumber() const {
  BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate_.get()), nullptr);
  if (!number) return {};
  // BN_bn2bin writes the big-endian magnitude. A zero serial gives 0 bytes, so one 0 byte is
  // pushed below.
  cv::Data bytes(static_cast<size_t>(BN_num_bytes(number)));
  BN_bn2bin(number, bytes.data());
  BN_free(number);
  if (bytes.empty()) bytes.push_back(0);
  return bytes;
}

cv::Date Certificate::validFrom() const { return ToDate(X509_get0_notBefore(certificate_.get())); }

cv::Date Certificate::validUntil() const { return ToDate(X509_get0_notAfter(certificate_.get())); }

std::vector<std::string> Certificate::emailAddresses() const {
  std::vector<std::string> addresses;
  // X509_get1_email returns a fresh stack that X509_email_free releases. A null stack counts as
  // -1, so no addresses leaves the loop empty.
  STACK_OF(OPENSSL_STRING)* emails = X509_get1_email(certificate_.get());
  for (int i = 0; i < sk_OPENSSL_STRING_num(emails); ++i) addresses.emplace_back(sk_OPENSSL_STRING_value(emails, i));
  X509_email_free(emails);
  return addresses;
}

cv::Data Certificate::sha1() const { return Digest(certificate_.get(), EVP_sha1()); }

cv::Data Certificate::sha256() const { return Digest(certificate_.get(), EVP_sha256()); }

cv::Data Certificate::publicKeyData() const {
  EVP_PKEY* key = X509_get0_pubkey(certificate_.get());
  if (!key) return {};
  unsigned char* bytes = nullptr;
  int length = -1;
  // RSA gives the DER PKCS#1 RSAPublicKey, EC gives the encoded public point, and other key types
  // fall back to the full SubjectPublicKeyInfo.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    length = i2d_PublicKey(key, &bytes);
  } else if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
    size_t size = EVP_PKEY_get1_encoded_public_key(key, &bytes);
    // A failed encoding returns size 0, which the length check below treats as failure.
    length = static_cast<int>(size);
  } else {
    return subjectPublicKeyInfo();
  }
  if (length <= 0) {
    ERR_clear_error();
    return {};
  }
  cv::Data data(bytes, bytes + length);
  OPENSSL_free(bytes);
  return data;
}

cv::Data Certificate::subjectPublicKeyInfo() const {
  unsigned char* bytes = nullptr;
  // Unlike publicKeyData, this output includes the algorithm identifier.
  int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate_.get()), &bytes);
  if (length <= 0) return {};
  cv::Data data(bytes, bytes + length);
  OPENSSL_free(bytes);
  return data;
}

bool Certificate::isSelfIssued() const {
  // X509_check_issued compares names and key identifiers, not the signature.
  return X509_check_issued(certificate_.get(), certificate_.get()) == X509_V_OK;
}

// X509_check_ca returns nonzero for any kind of CA.
bool Certificate::isCertificateAuthority() const { return X509_check_ca(certificate_.get()) != 0; }

bool Certificate::operator==(const Certificate& other) const {
  // The same X509 pointer short-circuits; otherwise X509_cmp compares the contents.
  return certificate_ == other.certificate_ || X509_cmp(certificate_.get(), other.certificate_.get()) == 0;
}

std::string Describe(const Certificate& certificate) {
  return "<cert(" + certificate.subjectSummary() + ")>";
}

std::string CertificatesPEM(std::span<const Certificate> certificates) {
  std::string text;
  // A certificate that fails to encode adds an empty string.
  for (const Certificate& certificate : certificates) text += certificate.pem();
  return text;
}

}  // namespace cv::security
