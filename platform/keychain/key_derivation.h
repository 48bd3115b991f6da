// The password-based key derivation of keychain files: scrypt (the default) or PBKDF2-HMAC-SHA256.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace cv::security {

struct KeyDerivation {
  enum class Function : uint8_t { Scrypt = 1, PBKDF2SHA256 = 2 };

  Function function = Function::Scrypt;
  // scrypt: log2 of the cost N, block size r, parallelism p. PBKDF2: iterations in `cost`, the
  // other two 0.
  uint32_t cost = 15;
  uint32_t blockSize = 8;
  uint32_t parallelism = 1;

  // scrypt N = 2^15, r = 8, p = 1: 32 MiB and about a tenth of a second per unlock on these
  // machines (bench/keychain_bench), paid once per process and keychain.
  static KeyDerivation Default() { return {}; }
  static KeyDerivation Scrypt(uint32_t log2Cost, uint32_t blockSize, uint32_t parallelism) {
    return {Function::Scrypt, log2Cost, blockSize, parallelism};
  }
  static KeyDerivation PBKDF2(uint32_t iterations) { return {Function::PBKDF2SHA256, iterations, 0, 0}; }

  // Parameters read from a file are used only within these bounds, so a crafted file cannot make
  // an unlock take unbounded memory or time: scrypt 2^10..2^20 with r * 128 * N <= 64 MiB and
  // r * p <= 64; PBKDF2 1,000..5,000,000 iterations.
  bool withinBounds() const;

  bool operator==(const KeyDerivation&) const = default;
};

// The encryption key (first half) and the password-check key (second half).
struct DerivedKeys {
  std::array<uint8_t, 32> encryption{};
  std::array<uint8_t, 32> check{};
  ~DerivedKeys();
};

// False for parameters out of bounds or when the library fails (memory).
bool DeriveKeys(const KeyDerivation& derivation, std::span<const uint8_t> password, std::span<const uint8_t> salt,
                DerivedKeys& keys);

}  // namespace cv::security
