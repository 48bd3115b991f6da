// How typed arguments cross a connection: each type a protocol may use has a codec that turns it
// into a property-list value and back, checking the type on the way in.
//
//   bool                   boolean
//   integers               integer (range-checked on decoding)
//   double, float          real (an integer is accepted)
//   std::string            string
//   cv::Data, cv::Date     data, date
//   cv::Array, Dictionary  array, dictionary
//   cv::Value              any value but null
// Property lists carry no null: a null nested in a collection fails when the message is written.
//   HVError                {"domain", "code", "userInfo", "underlyingError"?}
//   std::optional<T>       [] for nil, [T] otherwise
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/core/error.h"
#include "platform/core/value.h"

namespace cv::xpc {

template <class T>
struct ArgumentCodec;

template <>
struct ArgumentCodec<bool> {
  static std::string Signature() { return "b"; }
  static bool Encode(bool value, Value& out) {
    out = value;
    return true;
  }
  static bool Decode(const Value& value, bool& out) {
    if (!value.isBool()) return false;
    out = value.boolValue();
    return true;
  }
};

template <std::integral T>
requires(!std::same_as<T, bool>) struct ArgumentCodec<T> {
  static std::string Signature() { return std::is_signed_v<T> ? "q" : "Q"; }
  static bool Encode(T value, Value& out) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (value > static_cast<T>(std::numeric_limits<int64_t>::max())) return false;
    }
    out = static_cast<int64_t>(value);
    return true;
  }
  static bool Decode(const Value& value, T& out) {
    if (!value.isInteger()) return false;
    const int64_t number = *value.integer();
    if (!std::in_range<T>(number)) return false;
    out = static_cast<T>(number);
    return true;
  }
};

template <std::floating_point T>
struct ArgumentCodec<T> {
  static std::string Signature() { return "d"; }
  static bool Encode(T value, Value& out) {
    out = static_cast<double>(value);
    return true;
  }
  static bool Decode(const Value& value, T& out) {
    if (!value.isReal() && !value.isInteger()) return false;
    out = static_cast<T>(*value.real());
    return true;
  }
};

// Strings, data, dates, arrays and dictionaries: the value's own type.
template <class T, Value::Type kType, char kCode>
struct SameTypeCodec {
  static std::string Signature() { return std::string(1, kCode); }
  static bool Encode(const T& value, Value& out) {
    out = Value(value);
    return true;
  }
  static bool Decode(const Value& value, T& out) {
    if (value.type() != kType) return false;
    if constexpr (std::is_same_v<T, std::string>) out = *value.string();
    if constexpr (std::is_same_v<T, cv::Data>) out = *value.data();
    if constexpr (std::is_same_v<T, cv::Date>) out = *value.date();
    if constexpr (std::is_same_v<T, cv::Array>) out = *value.array();
    if constexpr (std::is_same_v<T, cv::Dictionary>) out = *value.dictionary();
    return true;
  }
};

template <>
struct ArgumentCodec<std::string> : SameTypeCodec<std::string, Value::Type::String, 's'> {};
template <>
struct ArgumentCodec<cv::Data> : SameTypeCodec<cv::Data, Value::Type::Data, 'D'> {};
template <>
struct ArgumentCodec<cv::Date> : SameTypeCodec<cv::Date, Value::Type::Date, 'T'> {};
template <>
struct ArgumentCodec<cv::Array> : SameTypeCodec<cv::Array, Value::Type::Array, 'a'> {};
template <>
struct ArgumentCodec<cv::Dictionary> : SameTypeCodec<cv::Dictionary, Value::Type::Dictionary, 'm'> {};

template <>
struct ArgumentCodec<Value> {
  static std::string Signature() { return "@"; }
  static bool Encode(const Value& value, Value& out) {
    if (value.isNull()) return false;
    out = value;
    return true;
  }
  static bool Decode(const Value& value, Value& out) {
    out = value;
    return true;
  }
};

template <>
struct ArgumentCodec<HVError> {
  static std::string Signature() { return "E"; }
  static bool Encode(const HVError& error, Value& out);
  static bool Decode(const Value& value, HVError& out);
};

template <class T>
struct ArgumentCodec<std::optional<T>> {
  static std::string Signature() { return "?" + ArgumentCodec<T>::Signature(); }
  static bool Encode(const std::optional<T>& value, Value& out) {
    cv::Array wrapped;
    if (value) {
      Value inner;
      if (!ArgumentCodec<T>::Encode(*value, inner)) return false;
      wrapped.push_back(std::move(inner));
    }
    out = std::move(wrapped);
    return true;
  }
  static bool Decode(const Value& value, std::optional<T>& out) {
    const cv::Array* wrapped = value.array();
    if (!wrapped || wrapped->size() > 1) return false;
    if (wrapped->empty()) {
      out.reset();
      return true;
    }
    T inner{};
    if (!ArgumentCodec<T>::Decode(wrapped->front(), inner)) return false;
    out = std::move(inner);
    return true;
  }
};

// A type that a protocol may carry.
template <class T>
concept Carriable = requires(const T& value, T& out, Value& encoded, const Value& decoded) {
  { ArgumentCodec<T>::Signature() } -> std::convertible_to<std::string>;
  { ArgumentCodec<T>::Encode(value, encoded) } -> std::same_as<bool>;
  { ArgumentCodec<T>::Decode(decoded, out) } -> std::same_as<bool>;
};

}  // namespace cv::xpc
