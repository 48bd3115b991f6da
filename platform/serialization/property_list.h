// Property-list codecs (XML and binary) over libplist, and property-list files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/core/error.h"
#include "platform/core/value.h"

namespace cv::plist {

enum class Format { XML, Binary };

// Reads an XML or binary property list (detected by its header). Fails with a Cocoa-domain error
// (3840, "The data couldn’t be read because it isn’t in the correct format.") on malformed input.
std::optional<Value> Parse(std::span<const uint8_t> bytes, HVError* error = nullptr);
std::optional<Value> Parse(std::string_view bytes, HVError* error = nullptr);

// Serialises a value. XML output carries the standard header and DOCTYPE. Null values cannot be
// written to a property list: they fail with a Cocoa-domain error.
std::optional<Data> Serialize(const Value& value, Format format, HVError* error = nullptr);

// Reads a property-list file; nullopt when it is missing, unreadable or malformed.
std::optional<Value> ReadFile(const std::string& path, HVError* error = nullptr);
// Writes a property-list file atomically (XML unless asked otherwise).
bool WriteFile(const std::string& path, const Value& value, HVError* error = nullptr,
               Format format = Format::XML, mode_t mode = 0644);

}  // namespace cv::plist
