// Verifying a raw signature with a certificate's public key, as the platform's verify transform
// does: the input is either the message itself or an already computed digest of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/core/error.h"
#include "platform/security/certificate.h"

namespace cv::security {

enum class SignedInput { Message, Digest };

// true: the signature matches; false: it does not; nullopt with an OSStatus error when the check
// cannot be made (unknown digest name, a digest of the wrong length, an unusable key).
// `digest` names the hash ("sha1", "sha256", ...). RSA keys use PKCS#1 v1.5 padding; EC keys take
// DER-encoded ECDSA signatures.
std::optional<bool> VerifySignature(const Certificate& signer, std::string_view digest, SignedInput input,
                                    std::span<const uint8_t> data, std::span<const uint8_t> signature,
                                    HVError* error = nullptr);

}  // namespace cv::security
