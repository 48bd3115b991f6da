// The bytes of a keychain file: a fixed header, then the items encrypted with AES-256-GCM.
//
//   offset  size  field
//        0     8  magic "CVKCHAIN"
//        8     2  format version, 1
//       10     1  key derivation: 1 scrypt, 2 PBKDF2-HMAC-SHA256
//       11     1  reserved, 0
//       12     4  cost (scrypt: log2 N; PBKDF2: iterations)
//       16     4  scrypt r (PBKDF2: 0)
//       20     4  scrypt p (PBKDF2: 0)
//       24    32  salt
//       56    16  password check: HMAC-SHA256(check key, bytes 0..55), first 16 bytes
//       72    12  GCM nonce, fresh for every write
//       84     4  length n of the ciphertext
//       88     n  ciphertext of the items
//     88+n    16  GCM tag
//
// Integers are big-endian. The 88 header bytes are the additional authenticated data, so changing
// any byte of the file fails: the header's fields by changing the key or the check, the rest by
// failing the tag.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/core/value.h"
#include "platform/keychain/key_derivation.h"
#include "platform/security/os_status.h"

namespace cv::security::keychain_file {

inline constexpr size_t kHeaderSize = 88;
inline constexpr size_t kTagSize = 16;
inline constexpr uint16_t kFormatVersion = 1;
// Larger files are refused before they are read in full.
inline constexpr size_t kMaxFileSize = 16u << 20;

struct Header {
  KeyDerivation derivation;
  std::array<uint8_t, 32> salt{};
  std::array<uint8_t, 16> check{};
  std::array<uint8_t, 12> nonce{};
  uint32_t ciphertextLength = 0;
};

// Reads and checks the header of a whole file: errSecInvalidKeychain for a file that is not a
// keychain (magic, sizes, key derivation out of bounds), errSecWrongSecVersion for another
// format version.
std::optional<Header> ParseHeader(std::span<const uint8_t> file, OSStatus* status);

// A new header for a key derivation: random salt, check computed from the keys.
std::optional<Header> NewHeader(const KeyDerivation& derivation, OSStatus* status);
// The password check of a header's first 56 bytes under the check key.
std::array<uint8_t, 16> PasswordCheck(const Header& header, const DerivedKeys& keys);

// Derives the keys for a header from a password; errSecAuthFailed when the password check does not
// match.
bool DeriveAndCheck(const Header& header, std::span<const uint8_t> password, DerivedKeys& keys, OSStatus* status);

// Decrypts a whole file with keys that passed the check: errSecInvalidKeychain when the tag fails.
std::optional<Data> Open(std::span<const uint8_t> file, const Header& header, const DerivedKeys& keys,
                         OSStatus* status);

// The file for a plaintext: the header's derivation, salt and check, a fresh nonce.
std::optional<Data> Seal(const Header& header, const DerivedKeys& keys, std::span<const uint8_t> plaintext,
                         OSStatus* status);

}  // namespace cv::security::keychain_file
