/*
 * Builds a three-level certificate hierarchy at run time, plus file helpers for tests. Create
 * makes a self-signed RSA root, an RSA intermediate signed by it, and a code-signing leaf signed
 * by the intermediate. It exports each as a PEM key, a PEM certificate and DER bytes, then frees
 * the OpenSSL objects. Shared caches one such set per OU and key type behind a mutex. identity and
 * writePemFiles hand the leaf key and the leaf-plus-intermediate chain to the signing code, in
 * memory or as the files LoadSigningIdentity reads. The remaining functions read a subject OU,
 * verify a chain against a root, manage a self-removing temporary folder, and read and write text
 * files.
 */
#include "platform/xar/testing/test_pki.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace cv::xar::testing {

namespace {

// A raw key and certificate owned by hand until Free. An issuer must stay alive until its children
// are signed, because MakeCertificate reads its key and certificate.
struct Made {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
};

// EC keys use the P-256 curve. Any other type gets a 2048-bit RSA key.
EVP_PKEY* NewKey(KeyType type) {
  if (type == KeyType::EC) return EVP_EC_gen("P-256");
  return EVP_RSA_gen(2048);
}

// The context names both issuer and subject so that extensions such as the key identifiers can
// read them. X509_add_ext stores a copy, so the local extension is freed afterwards.
void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) throw std::runtime_error("cannot make certificate extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// Version value 2 selects X.509 v3, which extensions require. Validity starts one day in the past
// and runs about ten years, so a certificate is already valid when a test uses it.
Made MakeCertificate(const std::string& commonName, const std::string& unit, bool authority, const Made* issuer,
                     KeyType keyType, long serial) {
  Made made;
  made.key = NewKey(keyType);
  made.certificate = X509_new();
  X509* certificate = made.certificate;
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 10L * 365 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Corvane Test"), -1, -1, 0);
  if (!unit.empty()) {
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(unit.c_str()), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // Without an issuer, the certificate names itself as issuer and is signed with its own key. With
  // one, the issuer's subject name and key are used.
  X509* issuerCertificate = issuer ? issuer->certificate : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate));
  X509_set_pubkey(certificate, made.key);
  // Authorities get certificate and CRL signing. Leaves get digitalSignature plus the code-signing
  // extended usage. Basic constraints and key usage are marked critical in both cases.
  if (authority) {
    AddExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(certificate, issuerCertificate, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(certificate, issuerCertificate, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(certificate, issuerCertificate, NID_key_usage, "critical,digitalSignature");
    AddExtension(certificate, issuerCertificate, NID_ext_key_usage, "codeSigning");
  }
  AddExtension(certificate, issuerCertificate, NID_subject_key_identifier, "hash");
  // Only issued certificates get an authority key identifier; the self-signed root has none.
  if (issuer) AddExtension(certificate, issuerCertificate, NID_authority_key_identifier, "keyid:always");
  X509_sign(certificate, issuer ? issuer->key : made.key, EVP_sha256());
  return made;
}

// BIO_get_mem_data points into the BIO's own buffer, so each PEM text is copied into a string
// before the BIO is freed. The DER uses the usual two-pass i2d: length first, then the bytes.
TestCertificate Export(const Made& made) {
  TestCertificate out;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, made.key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  out.keyPem.assign(data, static_cast<size_t>(length));
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, made.certificate);
  length = BIO_get_mem_data(bio, &data);
  out.certificatePem.assign(data, static_cast<size_t>(length));
  BIO_free(bio);
  int size = i2d_X509(made.certificate, nullptr);
  out.certificateDer.resize(static_cast<size_t>(size));
  unsigned char* cursor = out.certificateDer.data();
  i2d_X509(made.certificate, &cursor);
  return out;
}

void Free(Made& made) {
  EVP_PKEY_free(made.key);
  X509_free(made.certificate);
}

X509* Parse(const cv::Data& der) {
  const unsigned char* cursor = der.data();
  return d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
}

}  // namespace

TestPki TestPki::Create(const std::string& organizationalUnit, KeyType leafKey) {
  // The counter persists across calls, so later PKIs continue the numbering instead of reusing
  // serials 1 to 3.
  static long serial = 1;
  // The root and intermediate are always RSA; only the leaf's key type follows leafKey.
  Made root = MakeCertificate("Corvane Test Root CA", "", true, nullptr, KeyType::RSA, serial++);
  Made intermediate = MakeCertificate("Corvane Test Intermediate CA", "", true, &root, KeyType::RSA, serial++);
  Made leaf = MakeCertificate("Corvane Test Signer " + organizationalUnit, organizationalUnit, false, &intermediate,
                              leafKey, serial++);
  TestPki pki{Export(root), Export(intermediate), Export(leaf)};
  Free(root);
  Free(intermediate);
  Free(leaf);
  return pki;
}

// std::map nodes never move, so the returned reference stays valid after later insertions. Create
// runs under the lock, so concurrent first callers for one key wait rather than generating twice.
const TestPki& TestPki::Shared(const std::string& organizationalUnit, KeyType leafKey) {
  static std::mutex lock;
  static std::map<std::pair<std::string, KeyType>, TestPki> made;
  std::lock_guard guard(lock);
  auto key = std::make_pair(organizationalUnit, leafKey);
  auto found = made.find(key);
  if (found == made.end()) found = made.emplace(key, Create(organizationalUnit, leafKey)).first;
  return found->second;
}

// The root is left out, matching the chain that writePemFiles writes. Callers pass
// root.certificateDer separately as the trust anchor.
SigningIdentity TestPki::identity(SignatureKind kind) const {
  SigningIdentity identity;
  identity.kind = kind;
  identity.privateKeyPem = leaf.keyPem;
  identity.certificates = {leaf.certificateDer, intermediate.certificateDer};
  return identity;
}

// Only the key file gets mode 0600; the others take WriteText's default. chain.pem lists the leaf
// first, which LoadSigningIdentity requires.
void TestPki::writePemFiles(const std::string& folder) const {
  WriteText(folder + "/key.pem", leaf.keyPem, 0600);
  WriteText(folder + "/chain.pem", leaf.certificatePem + intermediate.certificatePem);
  WriteText(folder + "/root.pem", root.certificatePem);
}

// X509_NAME_get_text_by_NID copies at most 255 characters and a terminator. It returns -1 when the
// subject has no OU, which gives "".
std::string OrganizationalUnitOf(const cv::Data& certificateDer) {
  X509* certificate = Parse(certificateDer);
  if (!certificate) return "";
  char buffer[256] = {};
  int length = X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_organizationalUnitName, buffer,
                                         sizeof buffer);
  X509_free(certificate);
  return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : "";
}

// Only the root is trusted. Every entry after the first is offered as an untrusted intermediate,
// and the result is true only when X509_verify_cert builds a path from the leaf to that root.
bool ChainVerifies(const std::vector<cv::Data>& chainDer, const cv::Data& rootDer) {
  if (chainDer.empty()) return false;
  X509_STORE* store = X509_STORE_new();
  X509* root = Parse(rootDer);
  X509_STORE_add_cert(store, root);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (size_t i = 1; i < chainDer.size(); ++i) sk_X509_push(untrusted, Parse(chainDer[i]));
  X509* leaf = Parse(chainDer.front());
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  X509_STORE_CTX_init(context, store, leaf, untrusted);
  bool ok = X509_verify_cert(context) == 1;
  X509_STORE_CTX_free(context);
  X509_free(leaf);
  sk_X509_pop_free(untrusted, X509_free);
  X509_free(root);
  X509_STORE_free(store);
  return ok;
}

// mkdtemp rewrites the XXXXXX in place inside the string's buffer, so pattern holds the created
// path afterwards.
ScratchFolder::ScratchFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvane-xar-test.XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Before remove_all, gives the owner full access to each real folder in the tree so its contents
// can be listed and deleted. Symlinked folders are skipped so nothing outside the tree changes.
// Every error goes into an error_code, so the destructor does not throw from these calls.
ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // Read-only folders made by a test must not stop the clean-up.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

// A missing folder gives an empty list. Sorting makes the result independent of the filesystem's
// listing order.
std::vector<std::string> ListTree(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ignored;
  if (!std::filesystem::exists(folder, ignored)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    out.push_back(it->path().lexically_relative(folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void WriteText(const std::string& path, const std::string& text, unsigned mode) {
  // The temporary stream is destroyed at the end of this statement, flushing and closing the file
  // before its permissions change.
  std::ofstream(path, std::ios::binary) << text;
  // Replaces all permission bits with mode. This overload throws if the change fails.
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

// Reads in binary mode, so the bytes come back without newline translation.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace cv::xar::testing
