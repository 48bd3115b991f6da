/*
 * Makes keys and X.509 certificates with OpenSSL and assembles them into the test PKI. Issue
 * creates one new key and certificate, self-signed when no issuer is given. Generate calls it in
 * dependency order so each issuer exists before what it signs, and Shared caches one result per
 * key type for the process. OpenSSL failures become an errSecParam error whose debug description
 * names the step and the first queued OpenSSL error.
 */
#include "tools/pki/test_pki.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/fs/files.h"
#include "platform/security/os_status.h"

namespace cv::pki {

namespace {

using security::Certificate;
using security::OSStatusError;
using security::PrivateKey;

constexpr double kDay = 86400;

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// Takes the oldest queued OpenSSL error, if any, appends its text to the step name, then clears
// the queue so it cannot leak into a later report; returns an empty optional of any type for a
// direct return.
template <class T>
std::optional<T> Fail(HVError* error, const char* what) {
  std::string detail = what;
  if (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    detail += std::string(": ") + buffer;
  }
  ERR_clear_error();
  HVError failure = OSStatusError(security::errSecParam);
  failure.userInfo()["NSDebugDescription"] = detail;
  HVSetError(error, std::move(failure));
  return std::nullopt;
}

bool AddName(X509_NAME* name, const char* field, const std::string& value) {
  // Length -1 makes OpenSSL measure the string itself, and loc -1 with set 0 appends a new entry
  // at the end of the name.
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                    -1, -1, 0) == 1;
}

bool AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The issuer supplies the authority key identifier; for a self-signed certificate the caller
  // passes the certificate itself.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension) return false;
  bool added = X509_add_ext(certificate, extension, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding succeeded.
  X509_EXTENSION_free(extension);
  return added;
}

bool WritePEM(const std::string& path, const std::string& text, mode_t mode, HVError* error) {
  return fs::WriteFileAtomically(path, text, mode, error);
}

}  // namespace

std::optional<PrivateKey> GenerateKey(KeyType type, HVError* error) {
  // RSA2048 gives a 2048-bit RSA key; the other type gives an EC key on P-256.
  EVP_PKEY* key = type == KeyType::RSA2048 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
  if (!key) return Fail<PrivateKey>(error, "key generation failed");
  return PrivateKey::Adopt(key);
}

std::optional<Identity> Issue(const CertificateRequest& request, const Identity* issuer, KeyType keyType,
                              HVError* error) {
  // The subject always gets a new key; an issuer's existing key only signs.
  auto key = GenerateKey(keyType, error);
  if (!key) return std::nullopt;
  std::unique_ptr<X509, X509Free> certificate(X509_new());
  if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1) {
    return Fail<Identity>(error, "X509_new");
  }

  // Random 128-bit serial: clearing the top bit keeps the DER integer positive, and setting the
  // low bit keeps the first byte nonzero. A first byte of 0x80 becomes 0x00, then 0x01.
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;  // positive
  serial[0] |= 0x01;  // no leading zero byte
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  // BN_free accepts null, so the number is freed even when BN_bin2bn failed.
  bool serialSet = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  if (!serialSet) return Fail<Identity>(error, "serial number");

  double now = cv::Date::Now().secondsSince1970;
  // Default window: with now = 1,000,000 it runs from 913,600 to 316,360,000 seconds, so the
  // certificate is valid at once.
  double notBefore = request.notBefore ? request.notBefore->secondsSince1970 : now - kDay;
  double notAfter = request.notAfter ? request.notAfter->secondsSince1970 : now + 3650 * kDay;
  if (!ASN1_TIME_set(X509_getm_notBefore(certificate.get()), static_cast<time_t>(std::floor(notBefore))) ||
      !ASN1_TIME_set(X509_getm_notAfter(certificate.get()), static_cast<time_t>(std::floor(notAfter)))) {
    return Fail<Identity>(error, "validity");
  }

  X509_NAME* subject = X509_get_subject_name(certificate.get());
  bool named = AddName(subject, "CN", request.commonName);
  // Entries go in as CN, OU, O; once one fails, the && skips the rest.
  if (request.organizationalUnit) named = named && AddName(subject, "OU", *request.organizationalUnit);
  if (request.organization) named = named && AddName(subject, "O", *request.organization);
  if (!named) return Fail<Identity>(error, "subject");
  // With no issuer the issuer name equals the subject just built, which is why the subject is set
  // first.
  X509* issuerCertificate = issuer ? issuer->certificate.native() : certificate.get();
  if (X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuerCertificate)) != 1 ||
      X509_set_pubkey(certificate.get(), key->native()) != 1) {
    return Fail<Identity>(error, "issuer");
  }

  bool extended = AddExtension(certificate.get(), issuerCertificate, NID_subject_key_identifier, "hash") &&
                  AddExtension(certificate.get(), issuerCertificate, NID_authority_key_identifier, "keyid:always");
  // CA certificates may only sign certificates and CRLs; leaves may only make signatures, for code
  // signing. Both are critical.
  if (request.certificateAuthority) {
    extended = extended && AddExtension(certificate.get(), issuerCertificate, NID_basic_constraints, "critical,CA:TRUE") &&
               AddExtension(certificate.get(), issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    extended = extended && AddExtension(certificate.get(), issuerCertificate, NID_basic_constraints, "critical,CA:FALSE") &&
               AddExtension(certificate.get(), issuerCertificate, NID_key_usage, "critical,digitalSignature") &&
               AddExtension(certificate.get(), issuerCertificate, NID_ext_key_usage, "codeSigning");
  }
  if (!request.emailAddresses.empty()) {
    std::string names;
    // Two addresses give "email:a@x,email:b@y".
    for (const std::string& address : request.emailAddresses) names += (names.empty() ? "email:" : ",email:") + address;
    extended = extended && AddExtension(certificate.get(), issuerCertificate, NID_subject_alt_name, names);
  }
  if (!extended) return Fail<Identity>(error, "extensions");

  // A self-signed certificate is signed with its own new key, others with the issuer's, always
  // with SHA-256.
  EVP_PKEY* signingKey = issuer ? issuer->key.native() : key->native();
  if (X509_sign(certificate.get(), signingKey, EVP_sha256()) <= 0) return Fail<Identity>(error, "X509_sign");
  return Identity{*key, Certificate::FromNative(certificate.get())};
}

// Order matters: the anchor signs the intermediate, the intermediate signs both team leaves, the
// foreign root signs the foreign leaf. Each failure returns early with the error set by Issue.
std::optional<TestPKI> TestPKI::Generate(KeyType keyType, HVError* error) {
  auto anchor = Issue({.commonName = "Corvane Test Platform Root CA", .organization = "Corvane Test Platform",
                       .certificateAuthority = true},
                      nullptr, keyType, error);
  if (!anchor) return std::nullopt;
  auto intermediate = Issue({.commonName = "Corvane Test Developer Certification Authority",
                             .organizationalUnit = "Certification Authority",
                             .organization = "Corvane Test Platform",
                             .certificateAuthority = true},
                            &*anchor, keyType, error);
  if (!intermediate) return std::nullopt;
  auto leaf = [&](const char* name, std::string_view team, const Identity& issuer) {
    return Issue({.commonName = std::string("Developer ID Application: ") + name + " (" + std::string(team) + ")",
                  .organizationalUnit = std::string(team),
                  .organization = name},
                 &issuer, keyType, error);
  };
  auto teamA = leaf("Corvane Test Team A", kTeamA, *intermediate);
  if (!teamA) return std::nullopt;
  auto teamB = leaf("Corvane Test Team B", kTeamB, *intermediate);
  if (!teamB) return std::nullopt;
  auto foreignRoot = Issue({.commonName = "Untrusted Test Root CA", .organization = "Elsewhere",
                            .certificateAuthority = true},
                           nullptr, keyType, error);
  if (!foreignRoot) return std::nullopt;
  // The foreign leaf reuses kTeamA as its OU, so only its chain sets it apart from teamA.
  auto foreignLeaf = leaf("Impostor of Team A", kTeamA, *foreignRoot);
  if (!foreignLeaf) return std::nullopt;
  return TestPKI{*anchor, *intermediate, *teamA, *teamB, *foreignRoot, *foreignLeaf};
}

// The mutex serialises lookup and generation, so concurrent callers get the same object; returned
// references stay valid because std::map never moves its elements on insertion.
const TestPKI& TestPKI::Shared(KeyType keyType) {
  static std::mutex lock;
  static std::map<KeyType, TestPKI> generated;
  std::lock_guard guard(lock);
  auto found = generated.find(keyType);
  if (found == generated.end()) {
    HVError error;
    auto pki = Generate(keyType, &error);
    if (!pki) std::abort();  // tests cannot run without it
    found = generated.emplace(keyType, std::move(*pki)).first;
  }
  return found->second;
}

security::SigningIdentity TestPKI::signingIdentity(const Identity& leaf) const {
  std::vector<Certificate> chain;
  // Certificates are compared, not addresses, so a copy of the foreign leaf still gets only the
  // foreign root; every other leaf gets intermediate then anchor.
  if (leaf.certificate == foreignLeaf.certificate) {
    chain = {foreignRoot.certificate};
  } else {
    chain = {intermediate.certificate, anchor.certificate};
  }
  return security::SigningIdentity{leaf.key, leaf.certificate, std::move(chain)};
}

bool TestPKI::installPlatformAnchors(const std::string& root, HVError* error) const {
  std::string folder = root + "/System/Library/Security";
  return fs::CreateDirectories(folder, 0755, error) &&
         WritePEM(folder + "/PlatformAnchors.pem", anchor.certificate.pem(), 0644, error);
}

bool TestPKI::writeFiles(const std::string& folder, HVError* error) const {
  if (!fs::CreateDirectories(folder, 0755, error)) return false;
  // Base names per identity; certificates are written 0644, private keys 0600.
  const std::pair<const char*, const Identity*> identities[] = {
      {"anchor", &anchor}, {"intermediate", &intermediate}, {"team-a", &teamA},
      {"team-b", &teamB},  {"foreign-root", &foreignRoot},  {"foreign", &foreignLeaf},
  };
  for (const auto& [name, identity] : identities) {
    if (!WritePEM(folder + "/" + name + ".pem", identity->certificate.pem(), 0644, error) ||
        !WritePEM(folder + "/" + name + ".key", identity->key.pem(), 0600, error)) {
      // Stops at the first failed write, leaving files already written in place.
      return false;
    }
  }
  // Only the three code-signing leaves get a chain file, holding the certificates above the leaf,
  // not the leaf itself.
  for (const auto& [name, identity] : {std::pair{"team-a", &teamA}, std::pair{"team-b", &teamB},
                                       std::pair{"foreign", &foreignLeaf}}) {
    auto signing = signingIdentity(*identity);
    if (!WritePEM(folder + "/" + name + "-chain.pem", security::CertificatesPEM(signing.chain), 0644, error)) {
      return false;
    }
  }
  return true;
}

}  // namespace cv::pki
