/*
 * Converts between the archive's big-endian fixed header and a Header value, and provides the text
 * helpers the TOC needs: decimal and octal numbers, UTC times, base64 and path splitting. Reading
 * takes two calls in order. ParseFixedHeader checks the first 28 bytes and yields `size`, and then
 * ParseHeaderTail takes the bytes after that and fills in the checksum name for code 3. Writing is
 * the reverse: HeaderFor picks the code and padded size, and EncodeHeader lays the header out.
 */
#include "platform/xar/format.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>

namespace cv::xar {

namespace {

// Folds `width` bytes starting at `offset` into one value, most significant first, so bytes 0x00
// 0x1C with width 2 give 28. The caller must keep offset + width inside the span.
uint64_t ReadBig(std::span<const uint8_t> bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = value << 8 | bytes[offset + i];
  return value;
}

// Appends the low `width` bytes of `value`, most significant first, as the inverse of ReadBig. Any
// higher bytes are dropped.
void WriteBig(cv::Data& out, uint64_t value, size_t width) {
  for (size_t i = width; i > 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * (i - 1))));
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string Lowercase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// Codes 0 to 2 have fixed names. Any other code falls back to the stored name, lowercased so that
// it compares like the styles HeaderFor accepts.
std::string Header::checksumStyle() const {
  switch (checksumAlgorithm) {
    case kHeaderChecksumNone: return "";
    case kHeaderChecksumSHA1: return "sha1";
    case kHeaderChecksumMD5: return "md5";
    default: return Lowercase(checksumName);
  }
}

// Length and magic are checked before any field is read, so ReadBig never runs past the span. A
// named checksum needs at least one name byte plus its NUL after the 28 fixed bytes, padded to 4,
// which is why size must be at least 32 and a multiple of 4.
std::optional<Header> ParseFixedHeader(std::span<const uint8_t> bytes, std::string* problem) {
  if (bytes.size() < kMinimumHeaderSize) {
    if (problem) *problem = "file too short for a header";
    return std::nullopt;
  }
  if (ReadBig(bytes, 0, 4) != kMagic) {
    if (problem) *problem = "not a xar archive (bad magic)";
    return std::nullopt;
  }
  Header header;
  header.size = static_cast<uint16_t>(ReadBig(bytes, 4, 2));
  header.version = static_cast<uint16_t>(ReadBig(bytes, 6, 2));
  header.tocCompressedLength = ReadBig(bytes, 8, 8);
  header.tocLength = ReadBig(bytes, 16, 8);
  header.checksumAlgorithm = static_cast<uint32_t>(ReadBig(bytes, 24, 4));
  if (header.size < kMinimumHeaderSize) {
    if (problem) *problem = "header size below 28";
    return std::nullopt;
  }
  if (header.checksumAlgorithm > kHeaderChecksumNamed) {
    if (problem) *problem = "unknown TOC checksum algorithm";
    return std::nullopt;
  }
  if (header.checksumAlgorithm == kHeaderChecksumNamed && (header.size < 32 || header.size % 4 != 0)) {
    if (problem) *problem = "bad header size for a named TOC checksum";
    return std::nullopt;
  }
  return header;
}

// Returns true at once for codes 0 to 2, so callers may call it every time. The name runs up to
// the first NUL in `tail`. A name that is empty, or "none" in any case, fails, since it would name
// no algorithm.
bool ParseHeaderTail(Header& header, std::span<const uint8_t> tail, std::string* problem) {
  if (header.checksumAlgorithm != kHeaderChecksumNamed) return true;
  auto end = std::find(tail.begin(), tail.end(), uint8_t{0});
  if (end == tail.end()) {
    if (problem) *problem = "TOC checksum name is not terminated";
    return false;
  }
  header.checksumName.assign(tail.begin(), end);
  std::string name = Lowercase(header.checksumName);
  if (name.empty() || name == "none") {
    if (problem) *problem = "empty TOC checksum name";
    return false;
  }
  return true;
}

// Fields not set here keep their Header defaults, so the three fixed styles keep size 28 and
// version 1.
Header HeaderFor(std::string_view checksumStyle, uint64_t tocCompressedLength, uint64_t tocLength) {
  Header header;
  header.tocCompressedLength = tocCompressedLength;
  header.tocLength = tocLength;
  std::string style = Lowercase(checksumStyle);
  if (style.empty() || style == "none") {
    header.checksumAlgorithm = kHeaderChecksumNone;
  } else if (style == "sha1") {
    header.checksumAlgorithm = kHeaderChecksumSHA1;
  } else if (style == "md5") {
    header.checksumAlgorithm = kHeaderChecksumMD5;
  } else {
    header.checksumAlgorithm = kHeaderChecksumNamed;
    header.checksumName = style;
    // Counts the NUL and rounds up to 4. "sha256" gives 7, rounded to 8, so size is 36.
    size_t named = style.size() + 1;
    header.size = static_cast<uint16_t>(kMinimumHeaderSize + (named + 3) / 4 * 4);
  }
  return header;
}

// The fields go at the same offsets ParseFixedHeader reads them from. The final resize zero-fills
// after the name, which supplies both its NUL and its padding.
cv::Data EncodeHeader(const Header& header) {
  cv::Data out;
  out.reserve(header.size);
  WriteBig(out, kMagic, 4);
  WriteBig(out, header.size, 2);
  WriteBig(out, header.version, 2);
  WriteBig(out, header.tocCompressedLength, 8);
  WriteBig(out, header.tocLength, 8);
  WriteBig(out, header.checksumAlgorithm, 4);
  if (header.checksumAlgorithm == kHeaderChecksumNamed) {
    out.insert(out.end(), header.checksumName.begin(), header.checksumName.end());
  }
  out.resize(header.size, 0);
  return out;
}

// The 20-character cap matches the digit count of UINT64_MAX. The per-digit check refuses any
// digit above 5 after 1844674407370955161.
std::optional<uint64_t> ParseDecimal(std::string_view text) {
  text = Trim(text);
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Twelve octal digits fit the 64-bit accumulator. The result must fit 16 bits, so "0644" gives 420
// while "200000" is refused.
std::optional<uint32_t> ParseOctal(std::string_view text) {
  text = Trim(text);
  if (text.empty() || text.size() > 12) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<uint64_t>(c - '0');
  }
  if (value > 0177777) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// After strptime, `end` points past the matched text, and only nothing or a single "Z" may remain.
// timegm reads the fields as UTC whatever the local zone.
std::optional<cv::Date> ParseTime(std::string_view text) {
  std::string value(Trim(text));
  struct tm parts {};
  const char* end = ::strptime(value.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
  if (!end) return std::nullopt;
  std::string_view rest(end);
  if (!rest.empty() && rest != "Z") return std::nullopt;
  time_t seconds = ::timegm(&parts);
  return cv::Date{static_cast<double>(seconds)};
}

std::string FormatTime(cv::Date date, bool withZone) {
  // Flooring drops any fraction, so 1.9 prints the same second as 1.0.
  time_t seconds = static_cast<time_t>(std::floor(date.secondsSince1970));
  struct tm parts {};
  ::gmtime_r(&seconds, &parts);
  char buffer[32];
  ::strftime(buffer, sizeof buffer, withZone ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%dT%H:%M:%S", &parts);
  return buffer;
}

// Whole 3-byte groups become four characters. A 2-byte remainder gives three characters plus '=',
// and a 1-byte remainder gives two plus "==".
std::string Base64Encode(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t group = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out.push_back(kAlphabet[group >> 18 & 63]);
    out.push_back(kAlphabet[group >> 12 & 63]);
    out.push_back(kAlphabet[group >> 6 & 63]);
    out.push_back(kAlphabet[group & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t group = uint32_t{bytes[i]} << 16 | (rest == 2 ? uint32_t{bytes[i + 1]} << 8 : 0);
    out.push_back(kAlphabet[group >> 18 & 63]);
    out.push_back(kAlphabet[group >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[group >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Takes 6 bits per character and emits three bytes per four characters. A data character after any
// '=' fails, as do a single leftover character and padding with no partial group.
std::optional<cv::Data> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  cv::Data out;
  uint32_t group = 0;
  int count = 0;
  int padding = 0;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    int v = value(c);
    if (v < 0 || padding > 0) return std::nullopt;
    group = group << 6 | static_cast<uint32_t>(v);
    if (++count == 4) {
      out.push_back(static_cast<uint8_t>(group >> 16));
      out.push_back(static_cast<uint8_t>(group >> 8));
      out.push_back(static_cast<uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  if (padding > 2) return std::nullopt;
  if (count == 1) return std::nullopt;
  // Two leftover characters hold 12 bits, so 4 are shifted off. Three hold 18 bits, so 2 are
  // shifted off before the two bytes are taken.
  if (count == 2) {
    out.push_back(static_cast<uint8_t>(group >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<uint8_t>(group >> 10));
    out.push_back(static_cast<uint8_t>(group >> 2));
  }
  if (count == 0 && padding > 0) return std::nullopt;
  return out;
}

// ".." is kept as a component, and "/x/" gives just x.
std::vector<std::string> PathComponents(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
  }
  return parts;
}

}  // namespace cv::xar
