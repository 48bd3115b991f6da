// The fixed binary header of an archive and the small text conventions of its table of contents.
//
// Layout (big-endian): magic "xar!", header size, version 1, compressed and inflated TOC lengths,
// TOC checksum algorithm (0 none, 1 sha1, 2 md5, 3 named: a NUL-terminated name padded to a multiple
// of 4 follows). The zlib-compressed TOC follows the header; the heap follows the TOC.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"

namespace cv::xar {

inline constexpr uint32_t kMagic = 0x78617221;  // "xar!"
inline constexpr uint16_t kMinimumHeaderSize = 28;
inline constexpr uint16_t kVersion = 1;

enum HeaderChecksum : uint32_t {
  kHeaderChecksumNone = 0,
  kHeaderChecksumSHA1 = 1,
  kHeaderChecksumMD5 = 2,
  kHeaderChecksumNamed = 3,
};

struct Header {
  uint16_t size = kMinimumHeaderSize;
  uint16_t version = kVersion;
  uint64_t tocCompressedLength = 0;
  uint64_t tocLength = 0;
  uint32_t checksumAlgorithm = kHeaderChecksumSHA1;
  std::string checksumName;  // only for kHeaderChecksumNamed

  // "sha1", "md5", the stored name, or "" for none.
  std::string checksumStyle() const;
};

// Reads the fixed 28 bytes; `size` then tells how many bytes the whole header has.
std::optional<Header> ParseFixedHeader(std::span<const uint8_t> bytes, std::string* problem);
// Completes a header with the bytes after the fixed part (the checksum name, when there is one).
bool ParseHeaderTail(Header& header, std::span<const uint8_t> tail, std::string* problem);
// A header for a TOC checksum style ("" or "none", "sha1", "md5", or any other digest name).
Header HeaderFor(std::string_view checksumStyle, uint64_t tocCompressedLength, uint64_t tocLength);
cv::Data EncodeHeader(const Header& header);

// Unsigned decimal text as the TOC stores numbers; nullopt for anything else (signs, spaces inside,
// overflow). Surrounding white space is allowed.
std::optional<uint64_t> ParseDecimal(std::string_view text);
// Octal modes ("0644").
std::optional<uint32_t> ParseOctal(std::string_view text);
// "2024-05-01T10:00:00" with an optional "Z", always UTC.
std::optional<cv::Date> ParseTime(std::string_view text);
std::string FormatTime(cv::Date date, bool withZone);

std::string Base64Encode(std::span<const uint8_t> bytes);
// Decodes base64, ignoring white space; nullopt on any other invalid input.
std::optional<cv::Data> Base64Decode(std::string_view text);

// The names of a path's components, without empty and "." ones ("a//./b" gives a, b).
std::vector<std::string> PathComponents(std::string_view path);

}  // namespace cv::xar
