// The two property-list encodings behind property_list.h. Internal to platform_serialization.
//
// Both readers take untrusted input: every length is checked against the bytes that are really
// there before anything is allocated, nesting is bounded, and a failure is a message in `problem`,
// never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace cv::plist::detail {

// Containers nested deeper than this are refused, on reading and on writing.
inline constexpr int kMaxDepth = 512;
// Seconds between 1970-01-01 and the property-list reference date 2001-01-01.
inline constexpr double kReferenceDateOffset = 978307200.0;

std::optional<Value> ParseBinary(std::span<const uint8_t> bytes, std::string& problem);
std::optional<Data> SerializeBinary(const Value& value, std::string& problem);

std::optional<Value> ParseXML(std::span<const uint8_t> bytes, std::string& problem);
std::optional<Data> SerializeXML(const Value& value, std::string& problem);

// UTF-8 helpers shared by the codecs. NextCodePoint decodes the code point at `index` and moves
// past it; it fails on anything that is not shortest-form UTF-8 of a scalar value.
bool NextCodePoint(std::string_view text, size_t& index, uint32_t& codePoint);
bool IsValidUTF8(std::string_view text);
// Appends the UTF-8 form of a code point (U+FFFD for surrogates and values past U+10FFFF).
void AppendUTF8(std::string& out, uint32_t codePoint);

}  // namespace cv::plist::detail
