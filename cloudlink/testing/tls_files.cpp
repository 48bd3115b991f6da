#include "cloudlink/testing/tls_files.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace cnp::testing {

namespace {

// These deleters let Key and Certificate free OpenSSL objects automatically, including on early
// returns.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Certificate = std::unique_ptr<X509, CertificateDeleter>;

// With no issuer, the certificate acts as its own issuer in the context, so the key identifiers of
// a self-signed certificate resolve. X509_add_ext stores a copy, so the local extension is freed
// either way.
bool AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer ? issuer : certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) return false;
  bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `key`, signed by the issuer (self-signed when there is none).
Certificate Issue(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool authority,
                  long serial) {
  Certificate certificate(X509_new());
  if (!certificate) return nullptr;
  X509* cert = certificate.get();
  // The version field counts from zero, so 2 means X.509 v3, which is needed for extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // notBefore is set an hour back, so a clock that runs slightly behind still accepts the
  // certificate; notAfter is 3650 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3650L * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A self-signed certificate names itself as issuer.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  // The subject key identifier is added first. For a self-signed certificate, "keyid:always" takes
  // the authority key identifier from that same certificate.
  bool ok = AddExtension(cert, issuer, NID_subject_key_identifier, "hash") &&
            AddExtension(cert, issuer, NID_authority_key_identifier, "keyid:always");
  if (authority) {
    ok = ok && AddExtension(cert, issuer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExtension(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExtension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(cert, issuer, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(cert, issuer, NID_ext_key_usage, "serverAuth") &&
         AddExtension(cert, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // The certificate is signed with the issuer's key when there is one, else with its own key,
  // using SHA-256.
  if (!ok || X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return certificate;
}

// Writes the certificate when one is given, otherwise the private key without encryption.
bool WritePEM(const std::string& path, X509* certificate, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) return false;
  bool ok = certificate ? PEM_write_X509(file, certificate) == 1
                        : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose is checked too, because buffered write errors can show up only when the file is closed.
  return std::fclose(file) == 0 && ok;
}

}  // namespace

std::optional<TlsFiles> GenerateTlsFiles(const std::string& folder, std::string& problem) {
  Key authorityKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!authorityKey || !serverKey) {
    problem = "key generation failed";
    return std::nullopt;
  }
  Certificate authority = Issue("Corvane Test Cloud CA", authorityKey.get(), nullptr, nullptr, true, 1);
  // The server certificate is issued only if the CA certificate exists, so one check covers both
  // failures.
  Certificate server = authority ? Issue("127.0.0.1", serverKey.get(), authority.get(), authorityKey.get(), false, 2)
                                 : nullptr;
  if (!server) {
    problem = "certificate issuance failed";
    return std::nullopt;
  }
  TlsFiles files{folder + "/ca.pem", folder + "/server.pem", folder + "/server.key"};
  if (!WritePEM(files.caCertificate, authority.get(), nullptr) || !WritePEM(files.serverCertificate, server.get(), nullptr) ||
      !WritePEM(files.serverKey, nullptr, serverKey.get())) {
    problem = "cannot write the PEM files into " + folder;
    return std::nullopt;
  }
  return files;
}

}  // namespace cnp::testing
