/*
 * Produces random hex strings and version-4 UUIDs, repairs byte strings into valid UTF-8, and
 * compares secrets through OpenSSL's constant-time memcmp. Two private helpers sit behind these:
 * FillRandom supplies the bytes for RandomHex and RandomUUID, and SequenceLength measures each
 * step of ValidUTF8's walk over the text.
 */
#include "cloudsim/text.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace cloudsim {
namespace {

void FillRandom(uint8_t* bytes, size_t count) {
  // RAND_bytes returns 1 on success. On any other result every byte is refilled from
  // std::random_device, keeping only the low 8 bits of each draw.
  if (RAND_bytes(bytes, static_cast<int>(count)) == 1) return;
  // The system generator as a fallback; these are test identifiers, not keys.
  std::random_device device;
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(device());
}

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one.
size_t SequenceLength(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  // Precondition: text is not empty. ValidUTF8 calls this only while bytes remain.
  uint8_t first = byte(0);
  if (first < 0x80) return 1;
  size_t length = 0;
  uint32_t minimum = 0;
  uint32_t code = 0;
  if ((first & 0xe0) == 0xc0) {
    length = 2, minimum = 0x80, code = first & 0x1f;
  } else if ((first & 0xf0) == 0xe0) {
    length = 3, minimum = 0x800, code = first & 0x0f;
  } else if ((first & 0xf8) == 0xf0) {
    length = 4, minimum = 0x10000, code = first & 0x07;
  } else {
    // A continuation byte, or any byte from 0xF8 to 0xFF, cannot start a sequence.
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid.
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3f);
  }
  // Rejects overlong forms, values above U+10FFFF and surrogates. For example, C0 80 decodes to 0,
  // which is below the 2-byte minimum of 0x80, so the result is 0.
  if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

}  // namespace

std::string RandomHex(size_t bytes) {
  std::vector<uint8_t> random(bytes);
  FillRandom(random.data(), random.size());
  std::string text;
  text.reserve(bytes * 2);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t value : random) {
    // High nibble first: the byte 0xA7 gives "a7".
    text.push_back(kDigits[value >> 4]);
    text.push_back(kDigits[value & 0x0f]);
  }
  return text;
}

std::string RandomUUID() {
  uint8_t bytes[16];
  FillRandom(bytes, sizeof bytes);
  // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10, the variant marker.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  // Room for 36 characters plus the terminator.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::string ValidUTF8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  while (!text.empty()) {
    size_t length = SequenceLength(text);
    if (length == 0) {
      result += "\xef\xbf\xbd";
      // Each invalid byte gets its own replacement and the walk moves on one byte. So a 3-byte
      // lead followed by one continuation byte and then the end of the text yields two
      // replacements.
      length = 1;
    } else {
      result.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return result;
}

bool SecretsEqual(std::string_view a, std::string_view b) {
  // The sizes are compared directly; only equal-length contents go through the constant-time
  // comparison.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace cloudsim
