#include "tools/tls/tls_test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <span>

#include "platform/core/format.h"
#include "platform/fs/files.h"
#include "platform/security/openssl_support.h"

namespace cv::tls {
namespace {

constexpr std::string_view kErrorDomain = "com.corvane.tls-test-ca";
// Ten 365-day years: 10 * 365 * 86400 = 315,360,000 seconds after issue.
constexpr long kValiditySeconds = 10L * 365 * 86400;

using cv::security::ossl::Deleter;
using KeyPtr = cv::security::ossl::EVPKeyPtr;
using CertPtr = cv::security::ossl::X509Ptr;
using cv::security::ossl::BIOPtr;
using ExtensionPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using cv::security::ossl::StorePtr;
using cv::security::ossl::StoreContextPtr;

// Only the first queued error is reported, and the queue is then cleared, so a stale error cannot
// reach a later message. The code is always 1 in this domain.
HVError OpenSSLError(std::string_view what) {
  char text[256] = "";
  unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return HVError::WithDescription(std::string(kErrorDomain), 1, Format("%s failed: %s", what, text));
}

KeyPtr GenerateKey() { return KeyPtr(EVP_EC_gen("P-256")); }

bool AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // With issuer and subject in the context, the "hash" and "keyid:always" values can find the keys
  // they describe.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

bool SetName(X509_NAME* name, const char* commonName) {
  return X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>("Corvane Test Cloud"), -1, -1,
                                    0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0) == 1;
}

bool SetRandomSerial(X509* certificate) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // Clearing the top bit keeps the DER integer positive, and 16 bytes stay within the 20-octet
  // serial limit.
  bytes[0] &= 0x7f;  // positive
  std::unique_ptr<BIGNUM, Deleter<BN_free>> number(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) != nullptr;
}

// A certificate for `key` signed by `issuerKey`; self-signed when `issuer` is null.
CertPtr Issue(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool authority,
              HVError* error) {
  CertPtr certificate(X509_new());
  // Version value 2 is X.509 v3, which extensions need. notBefore starts one day back, so a clock
  // slightly behind still accepts the certificate.
  bool ok = certificate && X509_set_version(certificate.get(), 2) == 1 && SetRandomSerial(certificate.get()) &&
            X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -86400) &&
            X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValiditySeconds) &&
            X509_set_pubkey(certificate.get(), key) == 1 &&
            SetName(X509_get_subject_name(certificate.get()), commonName);
  // For the root the issuer is the certificate itself, so its issuer name equals its subject name.
  X509* issuingCertificate = issuer ? issuer : certificate.get();
  ok = ok && X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuingCertificate)) == 1;
  if (ok && authority) {
    ok = AddExtension(certificate.get(), issuingCertificate, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(certificate.get(), issuingCertificate, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExtension(certificate.get(), issuingCertificate, NID_subject_key_identifier, "hash");
  } else if (ok) {
    // The server's authority key identifier uses "keyid:always", which relies on the root's
    // subject key identifier added in the branch above.
    ok = AddExtension(certificate.get(), issuingCertificate, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(certificate.get(), issuingCertificate, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(certificate.get(), issuingCertificate, NID_ext_key_usage, "serverAuth") &&
         AddExtension(certificate.get(), issuingCertificate, NID_subject_alt_name,
                      "IP:127.0.0.1,IP:::1,DNS:localhost") &&
         AddExtension(certificate.get(), issuingCertificate, NID_subject_key_identifier, "hash") &&
         AddExtension(certificate.get(), issuingCertificate, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last, so every field and extension set above is covered by the signature.
  ok = ok && X509_sign(certificate.get(), issuerKey, EVP_sha256()) > 0;
  if (!ok) {
    HVSetError(error, OpenSSLError("Issuing a certificate"));
    return nullptr;
  }
  return certificate;
}

std::string CertificatePEM(X509* certificate) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return {};
  char* bytes = nullptr;
  long length = BIO_get_mem_data(bio.get(), &bytes);
  // The memory belongs to bio and is copied into the string before bio is freed. An empty result
  // is how callers see a failure.
  return std::string(bytes, static_cast<size_t>(length));
}

std::string KeyPEM(EVP_PKEY* key) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  char* bytes = nullptr;
  long length = BIO_get_mem_data(bio.get(), &bytes);
  return std::string(bytes, static_cast<size_t>(length));
}

bool WriteText(const std::string& path, const std::string& text, mode_t mode, bool secret, HVError* error) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (secret) {
    // The key never exists with looser permissions.
    return fs::CreateFileWithPermissions(path, mode, error) && fs::WriteFileInPlace(path, bytes, error);
  }
  return fs::WriteFileAtomically(path, bytes, mode, error);
}

CertPtr LoadCertificate(const std::string& path) {
  auto text = fs::ReadTextFile(path, nullptr, 1 << 20);
  if (!text) return nullptr;
  // The size fits in int because the read passes 1 << 20 as its bound.
  BIOPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  return CertPtr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

KeyPtr LoadKey(const std::string& path) {
  auto text = fs::ReadTextFile(path, nullptr, 1 << 20);
  if (!text) return nullptr;
  BIOPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  return KeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The server certificate chains to the root, is valid now, and carries the key's public half.
bool FilesAreUsable(const TestCAFiles& files) {
  CertPtr root = LoadCertificate(files.caFile);
  CertPtr server = LoadCertificate(files.certificateFile);
  KeyPtr key = LoadKey(files.keyFile);
  // A key that does not match the certificate fails before any chain check.
  if (!root || !server || !key || X509_check_private_key(server.get(), key.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  StorePtr store(X509_STORE_new());
  StoreContextPtr context(X509_STORE_CTX_new());
  // The store holds only the root, so the chain must end there. X509_verify_cert also checks dates
  // and the server purpose, so expired or wrong-purpose files count as unusable.
  bool ok = store && context && X509_STORE_add_cert(store.get(), root.get()) == 1 &&
            X509_STORE_CTX_init(context.get(), store.get(), server.get(), nullptr) == 1 &&
            X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_SERVER) == 1 &&
            X509_verify_cert(context.get()) == 1;
  // Clears errors queued by a failed verification, so they cannot show up in a later OpenSSLError.
  ERR_clear_error();
  return ok;
}

}  // namespace

TestCAFiles TestCAFilesIn(const std::string& folder) {
  // Fixed names inside the folder; writing and checking both go through this.
  return {folder + "/ca.pem", folder + "/server.pem", folder + "/server.key"};
}

std::optional<TestCAFiles> WriteTestCA(const std::string& folder, HVError* error) {
  // The folder is created before any key is made, so a bad folder fails without OpenSSL work.
  if (!fs::CreateDirectories(folder, 0755, error)) return std::nullopt;
  KeyPtr rootKey = GenerateKey();
  KeyPtr serverKey = GenerateKey();
  if (!rootKey || !serverKey) {
    HVSetError(error, OpenSSLError("Generating a key"));
    return std::nullopt;
  }
  // The root is issued first, with its own key, because the server certificate needs it as issuer.
  CertPtr root = Issue(rootKey.get(), "Corvane Test Cloud CA", nullptr, rootKey.get(), true, error);
  if (!root) return std::nullopt;
  CertPtr server = Issue(serverKey.get(), "127.0.0.1", root.get(), rootKey.get(), false, error);
  if (!server) return std::nullopt;

  TestCAFiles files = TestCAFilesIn(folder);
  std::string keyText = KeyPEM(serverKey.get());
  std::string rootText = CertificatePEM(root.get());
  std::string serverText = CertificatePEM(server.get());
  if (keyText.empty() || rootText.empty() || serverText.empty()) {
    HVSetError(error, OpenSSLError("Encoding PEM"));
    return std::nullopt;
  }
  // The key first: a reader that finds a new certificate also finds its key.
  if (!WriteText(files.keyFile, keyText, 0600, true, error) ||
      !WriteText(files.certificateFile, serverText, 0644, false, error) ||
      !WriteText(files.caFile, rootText, 0644, false, error)) {
    return std::nullopt;
  }
  return files;
}

std::optional<TestCAFiles> EnsureTestCA(const std::string& folder, HVError* error) {
  TestCAFiles files = TestCAFilesIn(folder);
  // If an earlier write stopped after the new key, the old certificate no longer matches that key,
  // so this check fails and all three files are rewritten.
  if (FilesAreUsable(files)) return files;
  return WriteTestCA(folder, error);
}

}  // namespace cv::tls
