/*
 * Checks key-derivation parameters against fixed bounds and runs scrypt or PBKDF2-HMAC-SHA256
 * through OpenSSL. One 64-byte output is split into the encryption key and the password-check key.
 * DeriveKeys refuses any parameters that withinBounds rejects, and it wipes its output buffer
 * whether or not derivation succeeded.
 */
#include "platform/keychain/key_derivation.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

namespace cv::security {

namespace {

// 64 MiB, the largest scrypt table that withinBounds accepts.
constexpr uint64_t kMaxScryptMemory = 64ull << 20;

}  // namespace

bool KeyDerivation::withinBounds() const {
  switch (function) {
    case Function::Scrypt: {
      if (cost < 10 || cost > 20 || blockSize < 1 || blockSize > 32 || parallelism < 1 || parallelism > 16) {
        return false;
      }
      // The table takes 128 * r * N bytes. The defaults N = 2^15 and r = 8 give 33,554,432 (32
      // MiB); cost 17 with r = 8 gives 128 MiB and is refused.
      const uint64_t memory = 128ull * blockSize * (1ull << cost);
      return memory <= kMaxScryptMemory && uint64_t(blockSize) * parallelism <= 64;
    }
    case Function::PBKDF2SHA256:
      return cost >= 1000 && cost <= 5'000'000 && blockSize == 0 && parallelism == 0;
  }
  return false;
}

DerivedKeys::~DerivedKeys() {
  OPENSSL_cleanse(encryption.data(), encryption.size());
  OPENSSL_cleanse(check.data(), check.size());
}

bool DeriveKeys(const KeyDerivation& derivation, std::span<const uint8_t> password, std::span<const uint8_t> salt,
                DerivedKeys& keys) {
  if (!derivation.withinBounds()) return false;
  // Both keys come from one derivation: bytes 0..31 become the encryption key and bytes 32..63 the
  // check key.
  uint8_t out[64];
  // An empty password is a valid one; the library wants a non-null pointer for it.
  static const uint8_t kEmpty = 0;
  const auto* passwordBytes = password.empty() ? &kEmpty : password.data();
  bool ok = false;
  if (derivation.function == KeyDerivation::Function::Scrypt) {
    // The table (128 * r * N) plus the working blocks (128 * r * p) and some slack.
    const uint64_t maxMemory = kMaxScryptMemory + (1ull << 20);
    ok = EVP_PBE_scrypt(reinterpret_cast<const char*>(passwordBytes), password.size(), salt.data(), salt.size(),
                        uint64_t(1) << derivation.cost, derivation.blockSize, derivation.parallelism, maxMemory, out,
                        sizeof out) == 1;
  } else {
    ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(passwordBytes), int(password.size()), salt.data(),
                           int(salt.size()), int(derivation.cost), EVP_sha256(), sizeof out, out) == 1;
  }
  // On failure `keys` is left untouched.
  if (ok) {
    std::copy(out, out + 32, keys.encryption.begin());
    std::copy(out + 32, out + 64, keys.check.begin());
  }
  OPENSSL_cleanse(out, sizeof out);
  return ok;
}

}  // namespace cv::security
