#include "platform/serialization/property_list.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/fs/files.h"

namespace cv::plist {

namespace {

// Seconds between 1970-01-01 and the property-list reference date 2001-01-01.
constexpr double kReferenceDateOffset = 978307200.0;
// Nesting deeper than this is refused rather than recursed into.
constexpr int kMaxDepth = 512;
constexpr size_t kMaxInput = std::numeric_limits<uint32_t>::max();

struct NodeDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, NodeDeleter>;

HVError FormatError(std::string detail) {
  HVError error = HVError::WithDescription(std::string(kHVCocoaErrorDomain), 3840,
                                           "The data couldn’t be read because it isn’t in the correct format.");
  error.userInfo()["NSDebugDescription"] = std::move(detail);
  return error;
}

std::optional<Value> FromNode(plist_t node, int depth) {
  if (depth > kMaxDepth) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return Value(value != 0);
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // Integers are signed 64-bit in both formats; libplist hands them over as raw bits.
      return Value(static_cast<int64_t>(value));
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return Value(value);
    }
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      Value value(std::string(text ? text : ""));
      std::free(text);
      return value;
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      Data data(reinterpret_cast<uint8_t*>(bytes), reinterpret_cast<uint8_t*>(bytes) + (bytes ? length : 0));
      std::free(bytes);
      return Value(std::move(data));
    }
    case PLIST_DATE: {
      int32_t seconds = 0, micro = 0;
      plist_get_date_val(node, &seconds, &micro);
      return Value(Date{kReferenceDateOffset + seconds + micro / 1e6});
    }
    case PLIST_ARRAY: {
      Array array;
      uint32_t count = plist_array_get_size(node);
      array.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        auto item = FromNode(plist_array_get_item(node, i), depth + 1);
        if (!item) return std::nullopt;
        array.push_back(std::move(*item));
      }
      return Value(std::move(array));
    }
    case PLIST_DICT: {
      Dictionary dict;
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iter, &key, &item);
        if (!item) {
          std::free(key);
          break;
        }
        auto value = FromNode(item, depth + 1);
        if (!value) {
          std::free(key);
          std::free(iter);
          return std::nullopt;
        }
        dict.insert_or_assign(std::string(key ? key : ""), std::move(*value));
        std::free(key);
      }
      std::free(iter);
      return Value(std::move(dict));
    }
    case PLIST_UID: {
      uint64_t value = 0;
      plist_get_uid_val(node, &value);
      return Value(Value::Dict({{"CF$UID", static_cast<int64_t>(value)}}));
    }
    default: return std::nullopt;
  }
}

// Builds a libplist node; nullptr for values a property list cannot hold.
plist_t ToNode(const Value& value, std::string& problem) {
  switch (value.type()) {
    case Value::Type::Null: problem = "null value"; return nullptr;
    case Value::Type::Bool: return plist_new_bool(value.boolValue());
    case Value::Type::Integer: return plist_new_uint(static_cast<uint64_t>(*value.integer()));
    case Value::Type::Real: return plist_new_real(*value.real());
    case Value::Type::String: {
      if (value.string()->find('\0') != std::string::npos) {
        problem = "string with a NUL character";
        return nullptr;
      }
      return plist_new_string(value.string()->c_str());
    }
    case Value::Type::Data:
      return plist_new_data(reinterpret_cast<const char*>(value.data()->data()), value.data()->size());
    case Value::Type::Date: {
      double since2001 = value.date()->secondsSince1970 - kReferenceDateOffset;
      double whole = std::floor(since2001);
      if (whole < std::numeric_limits<int32_t>::min() || whole > std::numeric_limits<int32_t>::max()) {
        problem = "date out of range";
        return nullptr;
      }
      return plist_new_date(static_cast<int32_t>(whole), static_cast<int32_t>((since2001 - whole) * 1e6));
    }
    case Value::Type::Array: {
      plist_t array = plist_new_array();
      for (const Value& item : *value.array()) {
        plist_t child = ToNode(item, problem);
        if (!child) {
          plist_free(array);
          return nullptr;
        }
        plist_array_append_item(array, child);
      }
      return array;
    }
    case Value::Type::Dictionary: {
      plist_t dict = plist_new_dict();
      for (const auto& [key, item] : *value.dictionary()) {
        plist_t child = ToNode(item, problem);
        if (!child) {
          plist_free(dict);
          return nullptr;
        }
        plist_dict_set_item(dict, key.c_str(), child);
      }
      return dict;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<Value> Parse(std::span<const uint8_t> bytes, HVError* error) {
  if (bytes.empty() || bytes.size() > kMaxInput) {
    HVSetError(error, FormatError(bytes.empty() ? "empty input" : "input too large"));
    return std::nullopt;
  }
  plist_t raw = nullptr;
  const char* text = reinterpret_cast<const char*>(bytes.data());
  auto length = static_cast<uint32_t>(bytes.size());
  if (plist_is_binary(text, length)) {
    plist_from_bin(text, length, &raw);
  } else {
    // libplist's XML reader wants the text to end with a NUL it can stop at.
    std::string copy(text, length);
    plist_from_xml(copy.c_str(), length, &raw);
  }
  Node node(raw);
  if (!node) {
    HVSetError(error, FormatError("not a property list"));
    return std::nullopt;
  }
  auto value = FromNode(node.get(), 0);
  if (!value) HVSetError(error, FormatError("unsupported or too deeply nested content"));
  return value;
}

std::optional<Value> Parse(std::string_view bytes, HVError* error) {
  return Parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), error);
}

std::optional<Data> Serialize(const Value& value, Format format, HVError* error) {
  std::string problem;
  Node node(ToNode(value, problem));
  if (!node) {
    HVSetError(error, HVError::WithDescription(std::string(kHVCocoaErrorDomain), 3851,
                                               "Property list invalid for format: " + problem));
    return std::nullopt;
  }
  char* out = nullptr;
  uint32_t length = 0;
  if (format == Format::XML) {
    plist_to_xml(node.get(), &out, &length);
  } else {
    plist_to_bin(node.get(), &out, &length);
  }
  if (!out) {
    HVSetError(error, HVError::WithDescription(std::string(kHVCocoaErrorDomain), 3851,
                                               "Property list could not be serialised"));
    return std::nullopt;
  }
  Data data(reinterpret_cast<uint8_t*>(out), reinterpret_cast<uint8_t*>(out) + length);
  if (format == Format::XML) {
    plist_to_xml_free(out);
  } else {
    plist_to_bin_free(out);
  }
  return data;
}

std::optional<Value> ReadFile(const std::string& path, HVError* error) {
  auto bytes = fs::ReadFile(path, error);
  if (!bytes) return std::nullopt;
  return Parse(*bytes, error);
}

bool WriteFile(const std::string& path, const Value& value, HVError* error, Format format, mode_t mode) {
  auto bytes = Serialize(value, format, error);
  if (!bytes) return false;
  return fs::WriteFileAtomically(path, *bytes, mode, error);
}

}  // namespace cv::plist
