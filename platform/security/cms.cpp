/*
 * Decodes DER CMS signed-data and signs detached content, through OpenSSL. Decode checks the type,
 * keeps the carried certificates and each signer's certificate, and computes every signer's
 * signature status once by streaming the content through CheckSignatures. signerStatus later
 * combines that stored status with an optional Trust evaluation over signerChain, which links
 * issuers among the carried certificates. Failures map to OSStatus errors, and the OpenSSL error
 * queue is cleared after them.
 */
#include "platform/security/cms.h"

#include <openssl/err.h>

#include <algorithm>

#include "platform/security/openssl_support.h"
#include "platform/security/trust.h"

namespace cv::security {

namespace {

// 16u << 20 is 16 MiB (16,777,216 bytes); larger or empty DER is refused before parsing.
constexpr size_t kMaxMessage = 16u << 20;

// Frees the digest BIOs that CMS_dataInit pushed in front of `until` (which the caller owns).
void FreeBIOsUntil(BIO* chain, BIO* until) {
  // A null `until` means no caller-owned BIO sits beneath, so the whole chain is freed; otherwise
  // each BIO above `until` is popped and freed, leaving `until` to its owner.
  if (!until) {
    BIO_free_all(chain);
    return;
  }
  while (chain && chain != until) {
    BIO* next = BIO_pop(chain);
    BIO_free(chain);
    chain = next;
  }
}

// Reads the content through the message's digest BIOs, then checks each signer's signature over
// it (signed attributes and content digest).
std::vector<CMSSignerStatus> CheckSignatures(CMS_ContentInfo* message, BIO* detached) {
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(message);
  int count = sk_CMS_SignerInfo_num(infos);
  // Each signer starts as InvalidSignature; a null stack's count of -1 is clamped to 0, giving an
  // empty vector.
  std::vector<CMSSignerStatus> statuses(static_cast<size_t>(std::max(count, 0)), CMSSignerStatus::InvalidSignature);
  BIO* content = CMS_dataInit(message, detached);
  // If the content cannot be opened, every signer stays InvalidSignature.
  if (!content) return statuses;
  char buffer[16384];
  // The empty loop drains the content so the digest BIOs hold final digests before verify_content
  // reads them.
  while (BIO_read(content, buffer, sizeof buffer) > 0) {
  }
  for (int i = 0; i < count; ++i) {
    CMS_SignerInfo* info = sk_CMS_SignerInfo_value(infos, i);
    X509* signer = nullptr;
    CMS_SignerInfo_get0_algs(info, nullptr, &signer, nullptr, nullptr);
    // A signer with no matched certificate stays InvalidSignature here; signerStatus reports it as
    // InvalidCert.
    if (!signer) continue;
    // Without signed attributes only the content digest is checked; with them, their signature
    // must verify first.
    bool attributesOK = CMS_signed_get_attr_count(info) < 0 || CMS_SignerInfo_verify(info) == 1;
    if (attributesOK && CMS_SignerInfo_verify_content(info, content) == 1) statuses[i] = CMSSignerStatus::Valid;
  }
  FreeBIOsUntil(content, detached);
  // Failed verifications leave entries on the OpenSSL error queue, which is cleared here.
  ERR_clear_error();
  return statuses;
}

}  // namespace

std::optional<CMSSignedData> CMSSignedData::Decode(std::span<const uint8_t> der,
                                                   std::optional<std::span<const uint8_t>> detachedContent,
                                                   HVError* error) {
  auto fail = [error]() -> std::optional<CMSSignedData> {
    ERR_clear_error();
    HVSetError(error, OSStatusError(errSecDecode));
    return std::nullopt;
  };
  if (der.empty() || der.size() > kMaxMessage) return fail();
  const unsigned char* cursor = der.data();
  CMS_ContentInfo* raw = d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size()));
  if (!raw) return fail();
  CMSSignedData decoded;
  // The shared_ptr takes ownership at once, so the type-check failure below still frees the
  // message.
  decoded.message_ = std::shared_ptr<CMS_ContentInfo>(raw, CMS_ContentInfo_free);
  if (OBJ_obj2nid(CMS_get0_type(raw)) != NID_pkcs7_signed) return fail();

  // CMS_get1_certs hands out a new stack holding references; FromNative takes its own, so popping
  // and freeing the stack releases only the stack's.
  if (STACK_OF(X509)* certificates = CMS_get1_certs(raw)) {
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
      decoded.certificates_.push_back(Certificate::FromNative(sk_X509_value(certificates, i)));
    }
    sk_X509_pop_free(certificates, X509_free);
  }
  // Match each signer info with its certificate among those the message carries.
  CMS_set1_signers_certs(raw, nullptr, 0);
  // Signers whose certificate is not among those carried are left unmatched; the errors this
  // leaves are cleared.
  ERR_clear_error();
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(raw);
  for (int i = 0; i < sk_CMS_SignerInfo_num(infos); ++i) {
    X509* signer = nullptr;
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, i), nullptr, &signer, nullptr, nullptr);
    // One slot per signer info, even without a certificate, so indices match signatureStatus_.
    decoded.signers_.push_back(signer ? std::optional(Certificate::FromNative(signer)) : std::nullopt);
  }

  bool detached = CMS_is_detached(raw) == 1;
  // A detached message with no content supplied cannot be verified, so every signer gets
  // NeedsDetachedContent.
  if (detached && !detachedContent) {
    decoded.signatureStatus_.assign(decoded.signers_.size(), CMSSignerStatus::NeedsDetachedContent);
    return decoded;
  }
  // For an embedded-content message `content` stays null, so CMS_dataInit reads the embedded data
  // and FreeBIOsUntil frees the whole chain.
  ossl::BIOPtr content;
  if (detached) {
    content = ossl::MemoryBIO(*detachedContent);
    if (!content) return fail();
  }
  decoded.signatureStatus_ = CheckSignatures(raw, content.get());
  return decoded;
}

size_t CMSSignedData::signerCount() const { return signers_.size(); }

CMSSigner CMSSignedData::signerStatus(size_t index, bool evaluateTrust, std::optional<cv::Date> verifyDate) const {
  CMSSigner result;
  if (index >= signers_.size()) {
    result.status = CMSSignerStatus::InvalidIndex;
    return result;
  }
  result.certificate = signers_[index];
  result.status = signatureStatus_[index];
  if (!result.certificate) {
    result.status = CMSSignerStatus::InvalidCert;
    return result;
  }
  // Trust is evaluated only for a valid signature, so an invalid signature keeps InvalidSignature
  // even when its certificate is untrusted.
  if (evaluateTrust && result.status == CMSSignerStatus::Valid) {
    Trust trust(signerChain(index));
    if (verifyDate) trust.setVerifyDate(*verifyDate);
    HVError trustError;
    if (!IsTrusted(trust.evaluate(&trustError))) {
      result.status = CMSSignerStatus::InvalidCert;
      result.certificateVerifyResult = static_cast<OSStatus>(trustError.code());
    }
  }
  return result;
}

// Starting from the signer, appends the first carried certificate that issued the last one and is
// not already in the chain, until a self-issued certificate, no issuer, or the size bound. With
// leaf, intermediate and anchor carried: leaf → intermediate → anchor, stopping at 3.
std::vector<Certificate> CMSSignedData::signerChain(size_t index) const {
  std::vector<Certificate> chain;
  if (index >= signers_.size() || !signers_[index]) return chain;
  chain.push_back(*signers_[index]);
  // The chain can never exceed the carried-certificate count plus one, which with the no-repeat
  // rule ends the loop.
  while (!chain.back().isSelfIssued() && chain.size() <= certificates_.size()) {
    const Certificate& current = chain.back();
    auto issuer = std::find_if(certificates_.begin(), certificates_.end(), [&](const Certificate& candidate) {
      return X509_check_issued(candidate.native(), current.native()) == X509_V_OK &&
             std::find(chain.begin(), chain.end(), candidate) == chain.end();
    });
    if (issuer == certificates_.end()) break;
    chain.push_back(*issuer);
  }
  return chain;
}

std::optional<cv::Data> SignDetached(std::span<const uint8_t> content, const PrivateKey& key,
                                     const Certificate& signer, std::span<const Certificate> chain,
                                     HVError* error) {
  auto fail = [error](OSStatus status) -> std::optional<cv::Data> {
    ERR_clear_error();
    HVSetError(error, OSStatusError(status));
    return std::nullopt;
  };
  if (!key.matches(signer)) return fail(errSecParam);
  // CMS_PARTIAL yields an unfinished structure so the signer and certificates can be added before
  // CMS_final; CMS_DETACHED leaves the content out of the message.
  constexpr unsigned kFlags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL;
  ossl::CMSPtr message(CMS_sign(nullptr, nullptr, nullptr, nullptr, kFlags));
  if (!message) return fail(errSecAllocate);
  if (!CMS_add1_signer(message.get(), signer.native(), key.native(), EVP_sha256(), kFlags)) {
    return fail(errSecParam);
  }
  for (const Certificate& certificate : chain) {
    // The signer's certificate is skipped in `chain`, since CMS_add1_signer already adds it.
    if (certificate == signer) continue;
    if (CMS_add1_cert(message.get(), certificate.native()) != 1) return fail(errSecParam);
  }
  ossl::BIOPtr input = ossl::MemoryBIO(content);
  // CMS_final reads the content, digests it and produces the signature.
  if (!input || CMS_final(message.get(), input.get(), nullptr, kFlags) != 1) return fail(errSecParam);
  unsigned char* der = nullptr;
  // With a null output pointer, i2d allocates the buffer; it is copied out and freed with
  // OPENSSL_free.
  int length = i2d_CMS_ContentInfo(message.get(), &der);
  if (length <= 0) return fail(errSecAllocate);
  cv::Data bytes(der, der + length);
  OPENSSL_free(der);
  return bytes;
}

}  // namespace cv::security
