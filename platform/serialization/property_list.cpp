/*
 * Front end of the property-list codecs: Parse sniffs the header to hand bytes to the binary or
 * XML reader, Serialize dispatches by Format, and ReadFile and WriteFile join these to the file
 * helpers. Codecs report failure as a problem string, which is wrapped here into Cocoa-domain
 * errors, 3840 for reading and 3851 for writing. It also holds the UTF-8 helpers both codecs
 * share.
 */
#include "platform/serialization/property_list.h"

#include <cstring>
#include <limits>

#include "platform/fs/files.h"
#include "platform/serialization/property_list_codecs.h"

namespace cv::plist {

namespace {

// Property lists are configuration and messages, not bulk storage.
constexpr size_t kMaxInput = size_t{1} << 30;
// Only these six bytes are compared, so any version suffix is left for ParseBinary to accept or
// refuse.
constexpr std::string_view kBinaryPrefix = "bplist";

// Every read failure carries the same localized description; the codec's specific problem goes
// only into NSDebugDescription.
HVError FormatError(std::string detail) {
  HVError error = HVError::WithDescription(std::string(kHVCocoaErrorDomain), 3840,
                                           "The data couldn’t be read because it isn’t in the correct format.");
  error.userInfo()["NSDebugDescription"] = std::move(detail);
  return error;
}

HVError WriteError(const std::string& problem) {
  return HVError::WithDescription(std::string(kHVCocoaErrorDomain), 3851, "Property list invalid for format: " + problem);
}

}  // namespace

namespace detail {

// Precondition: index < text.size(). Example: bytes C3 A9 mask the lead to 0x03, then (0x03 << 6)
// | 0x29 = 0xE9, and index advances by 2.
bool NextCodePoint(std::string_view text, size_t& index, uint32_t& codePoint) {
  const auto byte = [&](size_t at) { return static_cast<uint8_t>(text[at]); };
  const uint8_t lead = byte(index);
  size_t length;
  uint32_t minimum;
  if (lead < 0x80) {
    codePoint = lead;
    ++index;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, minimum = 0x80, codePoint = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, minimum = 0x800, codePoint = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, minimum = 0x10000, codePoint = lead & 0x07;
  } else {
    return false;
  }
  // Checked before the loop so continuation bytes are never read past the end.
  if (text.size() - index < length) return false;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(index + i) & 0xC0) != 0x80) return false;
    codePoint = (codePoint << 6) | (byte(index + i) & 0x3F);
  }
  // The per-length minimum rejects overlong forms, since C0 80 would decode to 0, below 0x80;
  // surrogates are refused as non-scalar values.
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return false;
  index += length;
  return true;
}

bool IsValidUTF8(std::string_view text) {
  size_t index = 0;
  uint32_t codePoint = 0;
  while (index < text.size()) {
    if (!NextCodePoint(text, index, codePoint)) return false;
  }
  return true;
}

void AppendUTF8(std::string& out, uint32_t codePoint) {
  // Bad input is replaced rather than reported, so this cannot fail.
  if ((codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) codePoint = 0xFFFD;
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    // Example: U+1F389 yields F0 9F 8E 89.
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

}  // namespace detail

std::optional<Value> Parse(std::span<const uint8_t> bytes, HVError* error) {
  // Empty input and anything over kMaxInput (1 GiB) fail before format detection.
  if (bytes.empty() || bytes.size() > kMaxInput) {
    HVSetError(error, FormatError(bytes.empty() ? "empty input" : "input too large"));
    return std::nullopt;
  }
  std::string problem;
  std::optional<Value> value;
  if (bytes.size() >= kBinaryPrefix.size() &&
      std::memcmp(bytes.data(), kBinaryPrefix.data(), kBinaryPrefix.size()) == 0) {
    value = detail::ParseBinary(bytes, problem);
  } else {
    value = detail::ParseXML(bytes, problem);
  }
  if (!value) HVSetError(error, FormatError(problem));
  return value;
}

std::optional<Value> Parse(std::string_view bytes, HVError* error) {
  return Parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), error);
}

std::optional<Data> Serialize(const Value& value, Format format, HVError* error) {
  std::string problem;
  auto data = format == Format::XML ? detail::SerializeXML(value, problem) : detail::SerializeBinary(value, problem);
  if (!data) HVSetError(error, WriteError(problem));
  return data;
}

std::optional<Value> ReadFile(const std::string& path, HVError* error) {
  // The read is capped at kMaxInput; its errors, such as a POSIX error for a missing file, pass
  // through unchanged.
  auto bytes = fs::ReadFile(path, error, kMaxInput);
  if (!bytes) return std::nullopt;
  auto value = Parse(*bytes, error);
  // The path is added only to parse errors, and only when the caller asked for an error.
  if (!value && error) error->userInfo()[std::string(kHVFilePathErrorKey)] = path;
  return value;
}

bool WriteFile(const std::string& path, const Value& value, HVError* error, Format format, mode_t mode) {
  // Serialising before touching the file means an unwritable value leaves any existing file as it
  // was.
  auto bytes = Serialize(value, format, error);
  if (!bytes) return false;
  return fs::WriteFileAtomically(path, *bytes, mode, error);
}

}  // namespace cv::plist
