/*
 * Creates and checks archive signatures with OpenSSL. A SigningIdentity carries the key as PEM
 * text and the certificates as DER bytes. LoadSigningIdentity fills one from files, and
 * SignChecksum parses the key again on each call. SignChecksum then makes either a raw PKCS#1 RSA
 * signature over the checksum or a detached CMS message, and the two Verify functions check those
 * forms. Each OpenSSL object is held in a unique_ptr with its matching free function, so early
 * returns release it. Failure paths take the OpenSSL error text into the HVError, which also
 * empties the thread's error queue before the next call.
 */
#include "platform/xar/signing.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>
#include <memory>

#include "platform/core/format.h"
#include "platform/fs/files.h"
#include "platform/xar/archive.h"
#include "platform/xar/digest.h"

namespace cv::xar {

namespace {

// Turns an OpenSSL free function into a unique_ptr deleter. Being stateless, it adds no size to
// the pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* pointer) const { Free(pointer); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using KeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using DigestContextPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CertificatePtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;

// Frees each certificate along with the stack, since a certificate pushed after release() from its
// CertificatePtr is owned only by the stack.
void FreeCertificateStack(STACK_OF(X509) * stack) { sk_X509_pop_free(stack, X509_free); }
using CertificateStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCertificateStack>>;

// Always returns false so callers can write "return Fail(...)". The code is an errno value
// reported under this module's error domain.
bool Fail(HVError* error, int code, const std::string& message) {
  HVSetError(error, HVError::WithDescription(std::string(kErrorDomain), code, message));
  return false;
}

// Returns null when the bytes do not decode. d2i_X509 advances a local cursor, leaving the
// caller's data pointer alone.
CertificatePtr ParseCertificate(const cv::Data& der) {
  const unsigned char* cursor = der.data();
  return CertificatePtr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

// The checksum is taken as a digest of its own size, so its length picks the hash: 20 bytes gives
// SHA-1 and 32 gives SHA-256. Any other length gives null.
const EVP_MD* DigestForLength(size_t length) {
  switch (length) {
    case 16: return EVP_md5();
    case 20: return EVP_sha1();
    case 32: return EVP_sha256();
    case 48: return EVP_sha384();
    case 64: return EVP_sha512();
    default: return nullptr;
  }
}

// A style whose size is 0 gives null without consulting the length table.
const EVP_MD* DigestForStyle(std::string_view style) {
  size_t size = Digest::SizeOf(style);
  return size ? DigestForLength(size) : nullptr;
}

// Parses a private key of whatever type the PEM holds. It returns null if the buffer cannot be
// made or the PEM does not parse.
KeyPtr ParseKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace

// ERR_get_error pops the earliest queued code, so that is the one turned into text. Anything else
// still queued is then dropped, so the next failure starts from an empty queue.
std::string TakeOpenSSLError() {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  }
  ERR_clear_error();
  return text;
}

std::string_view SignatureTypeName(SignatureKind kind) { return kind == SignatureKind::RSA ? "RSA" : "CMS"; }

// The key is parsed here only to reject a bad file early. The identity keeps the PEM text, which
// SignChecksum parses again. A failed file read returns at once and leaves the error from
// ReadTextFile.
std::optional<SigningIdentity> LoadSigningIdentity(SignatureKind kind, const std::string& keyPath,
                                                   const std::string& chainPath, HVError* error) {
  auto key = cv::fs::ReadTextFile(keyPath, error, 1 << 20);
  if (!key) return std::nullopt;
  if (!ParseKey(*key)) {
    Fail(error, EINVAL, cv::Format("%@ holds no PEM private key: %@", keyPath, TakeOpenSSLError()));
    return std::nullopt;
  }
  auto chain = cv::fs::ReadTextFile(chainPath, error, 4 << 20);
  if (!chain) return std::nullopt;
  SigningIdentity identity;
  identity.kind = kind;
  identity.privateKeyPem = *key;
  BioPtr bio(BIO_new_mem_buf(chain->data(), static_cast<int>(chain->size())));
  // Reads certificates one at a time until PEM_read_bio_X509 finds no more. Each is re-encoded to
  // DER in file order, so the signer must be the first one in the file.
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    CertificatePtr owned(certificate);
    // i2d_X509 with a null output only returns the encoded length; the second call writes the
    // bytes. i2d advances the cursor it is given, which is why a copy of der.data() is passed.
    int length = i2d_X509(certificate, nullptr);
    cv::Data der(static_cast<size_t>(std::max(length, 0)));
    unsigned char* cursor = der.data();
    i2d_X509(certificate, &cursor);
    identity.certificates.push_back(std::move(der));
  }
  ERR_clear_error();  // the end of the PEM file reads as an error
  if (identity.certificates.empty()) {
    Fail(error, EINVAL, cv::Format("%@ holds no PEM certificates", chainPath));
    return std::nullopt;
  }
  return identity;
}

std::optional<cv::Data> SignChecksum(const SigningIdentity& identity, const cv::Data& signedData,
                                     std::string_view checksumStyle, HVError* error) {
  // The key is parsed on every call. Both kinds require at least one certificate, although the RSA
  // branch never reads it.
  KeyPtr key = ParseKey(identity.privateKeyPem);
  if (!key) {
    Fail(error, EINVAL, "The signing key cannot be read: " + TakeOpenSSLError());
    return std::nullopt;
  }
  if (identity.certificates.empty()) {
    Fail(error, EINVAL, "The signing identity has no certificate");
    return std::nullopt;
  }
  if (identity.kind == SignatureKind::RSA) {
    // The checksum must be exactly the digest size of its style. A 20-byte sha1 checksum signs
    // with SHA-1, while 20 bytes declared as sha256 (32 bytes) are refused.
    const EVP_MD* md = DigestForStyle(checksumStyle);
    if (!md || EVP_MD_get_size(md) != static_cast<int>(signedData.size())) {
      Fail(error, EINVAL, cv::Format("Cannot sign a %@ checksum with RSA", checksumStyle));
      return std::nullopt;
    }
    // The first EVP_PKEY_sign, with a null output, only reports the largest possible signature
    // size. The second writes the signature and may lower length, hence the resize.
    KeyContextPtr context(EVP_PKEY_CTX_new(key.get(), nullptr));
    size_t length = 0;
    if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context.get(), md) != 1 ||
        EVP_PKEY_sign(context.get(), nullptr, &length, signedData.data(), signedData.size()) != 1) {
      Fail(error, EINVAL, "RSA signing failed: " + TakeOpenSSLError());
      return std::nullopt;
    }
    cv::Data signature(length);
    if (EVP_PKEY_sign(context.get(), signature.data(), &length, signedData.data(), signedData.size()) != 1) {
      Fail(error, EINVAL, "RSA signing failed: " + TakeOpenSSLError());
      return std::nullopt;
    }
    signature.resize(length);
    return signature;
  }

  // The first certificate is the signer. The others go into the stack that CMS_sign embeds in the
  // message, and any of them that fails to decode is skipped without an error.
  CertificatePtr signer = ParseCertificate(identity.certificates.front());
  CertificateStackPtr chain(sk_X509_new_null());
  for (size_t i = 1; i < identity.certificates.size(); ++i) {
    if (CertificatePtr extra = ParseCertificate(identity.certificates[i])) sk_X509_push(chain.get(), extra.release());
  }
  BioPtr content(BIO_new_mem_buf(signedData.data(), static_cast<int>(signedData.size())));
  if (!signer || !content) {
    Fail(error, EINVAL, "The signing certificate cannot be read: " + TakeOpenSSLError());
    return std::nullopt;
  }
  // DETACHED leaves the checksum out of the message. BINARY hashes the bytes without text
  // canonicalisation. NOSMIMECAP omits the S/MIME capabilities attribute.
  CmsPtr cms(CMS_sign(signer.get(), key.get(), chain.get(), content.get(),
                      CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
  if (!cms) {
    Fail(error, EINVAL, "CMS signing failed: " + TakeOpenSSLError());
    return std::nullopt;
  }
  // Same two-pass encoding as for certificates: the length query first, then the write through an
  // advancing cursor.
  int length = i2d_CMS_ContentInfo(cms.get(), nullptr);
  if (length <= 0) {
    Fail(error, EINVAL, "CMS encoding failed: " + TakeOpenSSLError());
    return std::nullopt;
  }
  cv::Data signature(static_cast<size_t>(length));
  unsigned char* cursor = signature.data();
  i2d_CMS_ContentInfo(cms.get(), &cursor);
  return signature;
}

bool VerifyRSASignature(const cv::Data& certificateDer, const cv::Data& signedData, const cv::Data& signature,
                        HVError* error) {
  CertificatePtr certificate = ParseCertificate(certificateDer);
  if (!certificate) return Fail(error, EINVAL, "The signer's certificate cannot be read: " + TakeOpenSSLError());
  // The key is borrowed from the certificate: it is not freed here and is valid only while
  // certificate lives.
  EVP_PKEY* key = X509_get0_pubkey(certificate.get());
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return Fail(error, EINVAL, "The signer's key is not RSA");

  // First attempt: the signed data is taken as a digest whose length picks the hash. The error
  // queue is cleared after a failed attempt so only the fallback's errors remain.
  if (const EVP_MD* md = DigestForLength(signedData.size())) {
    KeyContextPtr context(EVP_PKEY_CTX_new(key, nullptr));
    if (context && EVP_PKEY_verify_init(context.get()) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
        EVP_PKEY_CTX_set_signature_md(context.get(), md) == 1 &&
        EVP_PKEY_verify(context.get(), signature.data(), signature.size(), signedData.data(), signedData.size()) == 1) {
      ERR_clear_error();
      return true;
    }
    ERR_clear_error();
  }
  // Fallback: hashes the signed data with SHA-1 and verifies against that. For example, a 32-byte
  // checksum that a signer hashed again with SHA-1 still matches here.
  DigestContextPtr context(EVP_MD_CTX_new());
  if (context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha1(), nullptr, key) == 1 &&
      EVP_DigestVerify(context.get(), signature.data(), signature.size(), signedData.data(), signedData.size()) == 1) {
    ERR_clear_error();
    return true;
  }
  // Discards the queued OpenSSL errors. The caller gets a fixed EBADMSG message instead.
  TakeOpenSSLError();
  return Fail(error, EBADMSG, "The RSA signature does not match the signed data");
}

bool VerifyCMSSignature(const cv::Data& signature, const cv::Data& signedData,
                        const std::vector<cv::Data>& certificatesDer, HVError* error) {
  const unsigned char* cursor = signature.data();
  // Trailing bytes after the DER message (slot padding) are ignored.
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(signature.size())));
  if (!cms) return Fail(error, EINVAL, "The CMS signature cannot be decoded: " + TakeOpenSSLError());
  // These certificates only help locate signers that the message itself lacks. Ones that fail to
  // decode are skipped.
  CertificateStackPtr extra(sk_X509_new_null());
  for (const cv::Data& der : certificatesDer) {
    if (CertificatePtr certificate = ParseCertificate(der)) sk_X509_push(extra.get(), certificate.release());
  }
  BioPtr content(BIO_new_mem_buf(signedData.data(), static_cast<int>(signedData.size())));
  // The memory BIO supplies the detached content. CMS_BINARY matches the signing flags, so the
  // bytes are hashed unchanged. CMS_NO_SIGNER_CERT_VERIFY skips chain building, which is why no
  // store is passed.
  if (CMS_verify(cms.get(), extra.get(), nullptr, content.get(), nullptr,
                 CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
    return Fail(error, EBADMSG, "The CMS signature does not verify: " + TakeOpenSSLError());
  }
  return true;
}

}  // namespace cv::xar
