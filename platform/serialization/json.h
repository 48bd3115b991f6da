// JSON codec over nlohmann-json, with the same value model as property lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/value.h"

namespace cv::json {

enum class Style { Compact, Pretty };

// Parses a JSON text. Objects become dictionaries, numbers integers or reals, null stays null.
// Depth is bounded, and malformed input fails with a Cocoa-domain error 3840.
std::optional<Value> Parse(std::string_view text, HVError* error = nullptr);

// Serialises a value. Data, dates and non-finite reals are not JSON: they fail with a Cocoa-domain
// error naming the offending type, and nothing is produced.
std::optional<std::string> Serialize(const Value& value, Style style = Style::Compact,
                                     HVError* error = nullptr);

bool IsValidJSONObject(const Value& value);

}  // namespace cv::json
