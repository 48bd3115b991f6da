// One value type for property lists and JSON.
//
// Mirrors the property-list object model: null, boolean, integer, real, string, data, date, array
// and dictionary. Dictionaries keep their keys sorted, which gives every enumeration a stable order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace cv {

class Value;
using Data = std::vector<uint8_t>;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value, std::less<>>;

// A point in time, as seconds since 1970 (fractions kept).
struct Date {
  double secondsSince1970 = 0;
  static Date Now();
  auto operator<=>(const Date&) const = default;
};

class Value {
 public:
  enum class Type { Null, Bool, Integer, Real, String, Data, Date, Array, Dictionary };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool value) : storage_(value) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T value) : storage_(static_cast<int64_t>(value)) {}
  Value(double value) : storage_(value) {}
  Value(const char* value) : storage_(std::string(value ? value : "")) {}
  Value(std::string value) : storage_(std::move(value)) {}
  Value(std::string_view value) : storage_(std::string(value)) {}
  Value(cv::Data value) : storage_(std::move(value)) {}
  Value(cv::Date value) : storage_(value) {}
  Value(cv::Array value) : storage_(std::move(value)) {}
  Value(cv::Dictionary value) : storage_(std::move(value)) {}

  // Value::Dict({{"key", 1}, {"other", "text"}}) and Value::List({1, "two"}).
  static Value Dict(std::initializer_list<std::pair<const std::string, Value>> entries = {});
  static Value List(std::initializer_list<Value> items = {});

  Type type() const { return static_cast<Type>(storage_.index()); }
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isInteger() const { return type() == Type::Integer; }
  bool isReal() const { return type() == Type::Real; }
  // Booleans, integers and reals are all numbers, as in the platform's number class.
  bool isNumber() const { return isBool() || isInteger() || isReal(); }
  bool isString() const { return type() == Type::String; }
  bool isData() const { return type() == Type::Data; }
  bool isDate() const { return type() == Type::Date; }
  bool isArray() const { return type() == Type::Array; }
  bool isDictionary() const { return type() == Type::Dictionary; }

  // Typed access: a pointer to the content when the value has that type, else nullptr.
  const std::string* string() const { return std::get_if<std::string>(&storage_); }
  const cv::Data* data() const { return std::get_if<cv::Data>(&storage_); }
  const cv::Date* date() const { return std::get_if<cv::Date>(&storage_); }
  const cv::Array* array() const { return std::get_if<cv::Array>(&storage_); }
  cv::Array* array() { return std::get_if<cv::Array>(&storage_); }
  const cv::Dictionary* dictionary() const { return std::get_if<cv::Dictionary>(&storage_); }
  cv::Dictionary* dictionary() { return std::get_if<cv::Dictionary>(&storage_); }

  // Number readings; nullopt when the value is not a number.
  std::optional<int64_t> integer() const;
  std::optional<double> real() const;
  // The boolean value of a number (non-zero); NO for anything that is not a number.
  bool boolValue() const;
  int64_t integerValue(int64_t fallback = 0) const { return integer().value_or(fallback); }
  std::string stringValue(std::string fallback = {}) const { return string() ? *string() : fallback; }

  // Dictionary access. find() gives nullptr for a missing key or a value that is not a dictionary.
  const Value* find(std::string_view key) const;
  // Sets a key; a null value first becomes an empty dictionary.
  Value& operator[](std::string_view key);
  bool erase(std::string_view key);
  // Array append; a null value first becomes an empty array.
  void push_back(Value item);
  size_t size() const;

  bool operator==(const Value& other) const = default;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, cv::Data, cv::Date, cv::Array,
               cv::Dictionary>
      storage_;
};

// The platform-style description used by "%@": strings as they are, numbers as numbers, collections
// in the old-style property-list form ({ key = value; } and ( a, b )).
std::string Describe(const Value& value);
std::string Describe(const Array& value);
std::string Describe(const Dictionary& value);
std::string Describe(const Date& value);
std::string Describe(const Data& value);
// The shortest text that reads back as the same double ("0.1", not "0.10000000000000001").
std::string RealDescription(double value);

}  // namespace cv
