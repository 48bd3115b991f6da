/*
 * Converts between JSON text and Value, with an nlohmann::json tree in between. Parse rejects
 * nesting deeper than kMaxDepth through a parser callback before FromJson maps the tree. Serialize
 * maps the value with ToJson, which fails on data, dates and non-finite reals, and only then dumps
 * the text. IsValidJSONObject runs the same mapping and discards the result.
 */
#include "platform/serialization/json.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace cv::json {

namespace {

constexpr int kMaxDepth = 512;
using Json = nlohmann::json;

// Every parse failure shares this code and message; only NSDebugDescription tells the causes
// apart.
HVError ReadError(std::string detail) {
  HVError error = HVError::WithDescription(std::string(kHVCocoaErrorDomain), 3840,
                                           "The data couldn’t be read because it isn’t in the correct format.");
  error.userInfo()["NSDebugDescription"] = std::move(detail);
  return error;
}

// Recursion here has no depth check of its own; Parse has already refused input nested past
// kMaxDepth.
Value FromJson(const Json& node) {
  switch (node.type()) {
    case Json::value_t::null: return Value();
    case Json::value_t::boolean: return Value(node.get<bool>());
    case Json::value_t::number_integer: return Value(node.get<int64_t>());
    case Json::value_t::number_unsigned: {
      auto value = node.get<uint64_t>();
      // Unsigned numbers above INT64_MAX become doubles, e.g. 18446744073709551615 becomes about
      // 1.8446744073709552e19.
      if (value > static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<double>(value));
      return Value(static_cast<int64_t>(value));
    }
    case Json::value_t::number_float: return Value(node.get<double>());
    case Json::value_t::string: return Value(node.get<std::string>());
    case Json::value_t::array: {
      Array array;
      array.reserve(node.size());
      for (const auto& item : node) array.push_back(FromJson(item));
      return Value(std::move(array));
    }
    case Json::value_t::object: {
      Dictionary dict;
      for (const auto& [key, item] : node.items()) dict.insert_or_assign(key, FromJson(item));
      return Value(std::move(dict));
    }
    // Any other node type, such as a discarded or binary value, maps to null.
    default: return Value();
  }
}

// Stops at the first value that cannot be written, leaving its message in problem and out partly
// built.
bool ToJson(const Value& value, Json& out, std::string& problem) {
  switch (value.type()) {
    case Value::Type::Null: out = nullptr; return true;
    case Value::Type::Bool: out = value.boolValue(); return true;
    case Value::Type::Integer: out = *value.integer(); return true;
    case Value::Type::Real: {
      double real = *value.real();
      if (!std::isfinite(real)) {
        problem = "Invalid number value (NaN or infinity) in JSON write";
        return false;
      }
      out = real;
      return true;
    }
    case Value::Type::String: out = *value.string(); return true;
    case Value::Type::Data: problem = "Invalid type in JSON write (data)"; return false;
    case Value::Type::Date: problem = "Invalid type in JSON write (date)"; return false;
    case Value::Type::Array: {
      out = Json::array();
      for (const Value& item : *value.array()) {
        Json child;
        if (!ToJson(item, child, problem)) return false;
        out.push_back(std::move(child));
      }
      return true;
    }
    case Value::Type::Dictionary: {
      out = Json::object();
      for (const auto& [key, item] : *value.dictionary()) {
        Json child;
        if (!ToJson(item, child, problem)) return false;
        out[key] = std::move(child);
      }
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<Value> Parse(std::string_view text, HVError* error) {
  bool tooDeep = false;
  // The callback sees every nesting step, so deep input is refused before it can exhaust the stack.
  Json::parser_callback_t guard = [&](int level, Json::parse_event_t event, Json&) {
    if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
      if (level > kMaxDepth) tooDeep = true;
    }
    return !tooDeep;
  };
  Json node = Json::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/false);
  if (tooDeep) {
    HVSetError(error, ReadError("JSON nested too deeply"));
    return std::nullopt;
  }
  // With exceptions off, malformed input comes back as a discarded value rather than throwing.
  if (node.is_discarded()) {
    HVSetError(error, ReadError("malformed JSON"));
    return std::nullopt;
  }
  return FromJson(node);
}

std::optional<std::string> Serialize(const Value& value, Style style, HVError* error) {
  Json node;
  std::string problem;
  if (!ToJson(value, node, problem)) {
    HVSetError(error, HVError::WithDescription(std::string(kHVCocoaErrorDomain), 3851, problem));
    return std::nullopt;
  }
  // Invalid UTF-8 is replaced rather than thrown about.
  return node.dump(style == Style::Pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace);
}

// Only an array or a dictionary at the top level qualifies, and every nested value must also map
// to JSON.
bool IsValidJSONObject(const Value& value) {
  if (!value.isArray() && !value.isDictionary()) return false;
  Json node;
  std::string problem;
  return ToJson(value, node, problem);
}

}  // namespace cv::json
