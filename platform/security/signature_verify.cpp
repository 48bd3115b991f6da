/*
 * Checks one raw signature against a signer certificate's public key through OpenSSL's EVP
 * interface and maps the outcome to true, false or nullopt with an OSStatus error. A whole message
 * goes through a digest-and-verify context, while a precomputed digest is handed straight to the
 * key's verify operation with the digest type attached, so RSA padding can embed it.
 */
#include "platform/security/signature_verify.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <string>

#include "platform/security/openssl_support.h"
#include "platform/security/os_status.h"

namespace cv::security {

std::optional<bool> VerifySignature(const Certificate& signer, std::string_view digest, SignedInput input,
                                    std::span<const uint8_t> data, std::span<const uint8_t> signature,
                                    HVError* error) {
  const EVP_MD* md = EVP_get_digestbyname(std::string(digest).c_str());
  EVP_PKEY* key = X509_get0_pubkey(signer.native());
  if (!md || !key) {
    ERR_clear_error();
    // An unknown digest name is a bad parameter; a certificate whose public key cannot be
    // extracted is an unknown format.
    HVSetError(error, OSStatusError(!md ? errSecParam : errSecUnknownFormat));
    return std::nullopt;
  }
  bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
  bool ready = false;
  int result = 0;
  if (input == SignedInput::Message) {
    ossl::EVPMDContextPtr context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyContext = nullptr;
    if (context && EVP_DigestVerifyInit(context.get(), &keyContext, md, nullptr, key) == 1 &&
        (!rsa || EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) == 1)) {
      ready = true;
      result = EVP_DigestVerify(context.get(), signature.data(), signature.size(), data.data(), data.size());
    }
  } else {
    // A digest input must be exactly the hash's size, e.g. 32 bytes for "sha256"; any other length
    // is refused before OpenSSL sees it.
    if (data.size() != static_cast<size_t>(EVP_MD_get_size(md))) {
      HVSetError(error, OSStatusError(errSecParam));
      return std::nullopt;
    }
    ossl::EVPKeyContextPtr context(EVP_PKEY_CTX_new(key, nullptr));
    if (context && EVP_PKEY_verify_init(context.get()) == 1 &&
        (!rsa || EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1) &&
        EVP_PKEY_CTX_set_signature_md(context.get(), md) == 1) {
      ready = true;
      result = EVP_PKEY_verify(context.get(), signature.data(), signature.size(), data.data(), data.size());
    }
  }
  // The error queue is cleared on every path past setup, so a failed verify leaves nothing behind
  // for later OpenSSL calls to find.
  ERR_clear_error();
  if (!ready) {
    HVSetError(error, OSStatusError(errSecUnknownFormat));
    return std::nullopt;
  }
  // 0 is a mismatch; a negative result here means a malformed signature, which is a "no" as well.
  return result == 1;
}

}  // namespace cv::security
