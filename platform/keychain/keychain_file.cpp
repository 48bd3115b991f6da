/*
 * Reads and writes the keychain file. A fixed header holds the magic, format version, derivation
 * parameters, salt, password check, nonce and ciphertext length; it is followed by the AES-256-GCM
 * ciphertext of the encoded items and its tag. ParseHeader validates the layout and bounds before
 * anything is derived. DeriveAndCheck compares an HMAC of the header prefix with the stored check.
 * Open decrypts with the whole header as authenticated data, and Seal rebuilds the header with a
 * fresh nonce and length, then encrypts.
 */
#include "platform/keychain/keychain_file.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/security/os_status.h"

namespace cv::security::keychain_file {

namespace {

constexpr uint8_t kMagic[8] = {'C', 'V', 'K', 'C', 'H', 'A', 'I', 'N'};
constexpr size_t kCheckedPrefix = 56;  // magic through salt: what the password check covers

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Big-endian: Put32 of 0x00008000 writes 00 00 80 00, and Get32 reads it back.
void Put16(uint8_t* out, uint16_t value) {
  out[0] = uint8_t(value >> 8);
  out[1] = uint8_t(value);
}
void Put32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(value >> (24 - 8 * i));
}
uint16_t Get16(const uint8_t* in) { return uint16_t((in[0] << 8) | in[1]); }
uint32_t Get32(const uint8_t* in) {
  return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | uint32_t(in[3]);
}

// Header layout by offset: magic at 0, version 8, function 10, a zero byte 11, cost 12, block size
// 16, parallelism 20, salt 24, check 56, nonce 72, ciphertext length 84.
std::array<uint8_t, kHeaderSize> Encode(const Header& header) {
  std::array<uint8_t, kHeaderSize> out{};
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  Put16(&out[8], kFormatVersion);
  out[10] = uint8_t(header.derivation.function);
  out[11] = 0;
  Put32(&out[12], header.derivation.cost);
  Put32(&out[16], header.derivation.blockSize);
  Put32(&out[20], header.derivation.parallelism);
  std::copy(header.salt.begin(), header.salt.end(), out.begin() + 24);
  std::copy(header.check.begin(), header.check.end(), out.begin() + 56);
  std::copy(header.nonce.begin(), header.nonce.end(), out.begin() + 72);
  Put32(&out[84], header.ciphertextLength);
  return out;
}

template <class T>
std::optional<T> Failed(OSStatus* status, OSStatus value) {
  if (status) *status = value;
  return std::nullopt;
}

}  // namespace

std::optional<Header> ParseHeader(std::span<const uint8_t> file, OSStatus* status) {
  // A file too short to hold a header and tag, over the size limit, or without the magic is not a
  // keychain file.
  if (file.size() < kHeaderSize + kTagSize || file.size() > kMaxFileSize ||
      std::memcmp(file.data(), kMagic, sizeof kMagic) != 0) {
    return Failed<Header>(status, errSecInvalidKeychain);
  }
  if (Get16(&file[8]) != kFormatVersion) return Failed<Header>(status, errSecWrongSecVersion);
  Header header;
  const uint8_t function = file[10];
  // Only the two known functions are accepted, and the reserved byte must be zero.
  if ((function != uint8_t(KeyDerivation::Function::Scrypt) &&
       function != uint8_t(KeyDerivation::Function::PBKDF2SHA256)) ||
      file[11] != 0) {
    return Failed<Header>(status, errSecInvalidKeychain);
  }
  header.derivation = {KeyDerivation::Function(function), Get32(&file[12]), Get32(&file[16]), Get32(&file[20])};
  // Out-of-bounds parameters make the whole file invalid rather than being clamped.
  if (!header.derivation.withinBounds()) return Failed<Header>(status, errSecInvalidKeychain);
  std::copy_n(file.begin() + 24, header.salt.size(), header.salt.begin());
  std::copy_n(file.begin() + 56, header.check.size(), header.check.begin());
  std::copy_n(file.begin() + 72, header.nonce.size(), header.nonce.begin());
  header.ciphertextLength = Get32(&file[84]);
  // Summed in 64 bits so a length near 2^32 cannot wrap; the declared length must account for
  // every byte between the header and the tag.
  if (uint64_t(kHeaderSize) + header.ciphertextLength + kTagSize != file.size()) {
    return Failed<Header>(status, errSecInvalidKeychain);
  }
  return header;
}

std::optional<Header> NewHeader(const KeyDerivation& derivation, OSStatus* status) {
  if (!derivation.withinBounds()) return Failed<Header>(status, errSecParam);
  Header header;
  header.derivation = derivation;
  // Only the derivation and salt are set here; the caller fills in the check with PasswordCheck,
  // and Seal sets the nonce and length.
  if (RAND_bytes(header.salt.data(), int(header.salt.size())) != 1) return Failed<Header>(status, errSecAllocate);
  return header;
}

std::array<uint8_t, 16> PasswordCheck(const Header& header, const DerivedKeys& keys) {
  const auto encoded = Encode(header);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  // Leaving out the check field, nonce and length keeps the value stable: it can be computed
  // before the check is stored, and each save's new nonce does not change it.
  HMAC(EVP_sha256(), keys.check.data(), int(keys.check.size()), encoded.data(), kCheckedPrefix, digest, &length);
  std::array<uint8_t, 16> check{};
  // Only the first 16 of the 32 HMAC-SHA256 bytes are kept.
  std::copy_n(digest, check.size(), check.begin());
  return check;
}

bool DeriveAndCheck(const Header& header, std::span<const uint8_t> password, DerivedKeys& keys, OSStatus* status) {
  // Any derivation failure, including out-of-bounds parameters, is reported as errSecAllocate.
  if (!DeriveKeys(header.derivation, password, header.salt, keys)) {
    if (status) *status = errSecAllocate;
    return false;
  }
  const auto expected = PasswordCheck(header, keys);
  // Compared in constant time; a mismatch means a wrong password and is reported as
  // errSecAuthFailed.
  if (CRYPTO_memcmp(expected.data(), header.check.data(), expected.size()) != 0) {
    if (status) *status = errSecAuthFailed;
    return false;
  }
  return true;
}

std::optional<Data> Open(std::span<const uint8_t> file, const Header& header, const DerivedKeys& keys,
                         OSStatus* status) {
  // Checked again because the header passed in need not be the one parsed from this file.
  if (file.size() != kHeaderSize + header.ciphertextLength + kTagSize) {
    return Failed<Data>(status, errSecInvalidKeychain);
  }
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return Failed<Data>(status, errSecAllocate);
  Data plaintext(header.ciphertextLength);
  int length = 0;
  int finalLength = 0;
  uint8_t scratch[16];
  std::array<uint8_t, kTagSize> tag{};
  std::copy_n(file.begin() + kHeaderSize + header.ciphertextLength, kTagSize, tag.begin());
  // The header goes in as authenticated data, so altering any header byte, the check and length
  // included, makes the tag fail.
  const bool ok =
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(header.nonce.size()), nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, keys.encryption.data(), header.nonce.data()) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, file.data(), int(kHeaderSize)) == 1 &&
      // A null output would make the library take the bytes as more authenticated data.
      (header.ciphertextLength == 0 ||
       EVP_DecryptUpdate(context.get(), plaintext.data(), &length, file.data() + kHeaderSize,
                         int(header.ciphertextLength)) == 1) &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), scratch, &finalLength) == 1;  // GCM writes nothing here
  // A wrong key and tampered data are both reported as errSecInvalidKeychain, and any partly
  // decrypted bytes are wiped.
  if (!ok) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return Failed<Data>(status, errSecInvalidKeychain);
  }
  return plaintext;
}

std::optional<Data> Seal(const Header& base, const DerivedKeys& keys, std::span<const uint8_t> plaintext,
                         OSStatus* status) {
  // Limits the plaintext so that header, ciphertext and tag stay within kMaxFileSize.
  if (plaintext.size() > kMaxFileSize - kHeaderSize - kTagSize) return Failed<Data>(status, errSecDataTooLarge);
  Header header = base;
  header.ciphertextLength = uint32_t(plaintext.size());
  // A fresh random nonce is drawn for each save, because every save encrypts under the same key.
  if (RAND_bytes(header.nonce.data(), int(header.nonce.size())) != 1) return Failed<Data>(status, errSecAllocate);
  // Encoded after the nonce and length are set, so the authenticated header is exactly the one
  // written at the front of the file.
  const auto encoded = Encode(header);
  Data file(kHeaderSize + plaintext.size() + kTagSize);
  std::copy(encoded.begin(), encoded.end(), file.begin());
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return Failed<Data>(status, errSecAllocate);
  int length = 0;
  int finalLength = 0;
  // An empty plaintext is passed to the cipher as a non-null pointer with length 0.
  static const uint8_t kNothing = 0;
  const bool ok =
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(header.nonce.size()), nullptr) == 1 &&
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, keys.encryption.data(), header.nonce.data()) == 1 &&
      EVP_EncryptUpdate(context.get(), nullptr, &length, encoded.data(), int(encoded.size())) == 1 &&
      EVP_EncryptUpdate(context.get(), file.data() + kHeaderSize, &length,
                        plaintext.empty() ? &kNothing : plaintext.data(), int(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(context.get(), file.data() + kHeaderSize + length, &finalLength) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize),
                          file.data() + kHeaderSize + plaintext.size()) == 1;
  // Cipher failures are reported as errSecAllocate.
  if (!ok) return Failed<Data>(status, errSecAllocate);
  return file;
}

}  // namespace cv::security::keychain_file
