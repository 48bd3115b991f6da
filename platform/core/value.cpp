/*
 * Implements Value's numeric conversions, dictionary and array editing, and the text descriptions
 * that "%@" prints. The numeric accessors convert among bool, integer and real, and return nullopt
 * or false for every other type. operator[] and push_back turn a null Value into an empty
 * dictionary or array first. Describe renders values in an old-style property-list shape.
 * DescribeInto dispatches on type, while DescribeArray and DescribeDictionary recurse with four
 * spaces per level and pass nested=true. That flag decides whether strings, dates and nulls are
 * quoted. RealDescription is also used by FormatArg for reals.
 */
#include "platform/core/value.h"

#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace cv {

Date Date::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Seconds since the epoch as a double, so any sub-second fraction is kept.
  return Date{std::chrono::duration<double>(now).count()};
}

Value Value::Dict(std::initializer_list<std::pair<const std::string, Value>> entries) {
  return Value(cv::Dictionary(entries));
}

Value Value::List(std::initializer_list<Value> items) { return Value(cv::Array(items)); }

std::optional<int64_t> Value::integer() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(storage_) ? 1 : 0;
    case Type::Integer: return std::get<int64_t>(storage_);
    case Type::Real: {
      double real = std::get<double>(storage_);
      if (!std::isfinite(real)) return std::nullopt;
      // Reals outside the int64 range saturate instead of overflowing the cast, so 1e19 gives
      // INT64_MAX. NaN and infinities give nullopt, and in-range values truncate toward zero, so
      // 2.9 gives 2.
      if (real >= 9.2233720368547758e18) return INT64_MAX;
      if (real <= -9.2233720368547758e18) return INT64_MIN;
      return static_cast<int64_t>(real);
    }
    default: return std::nullopt;
  }
}

std::optional<double> Value::real() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(storage_) ? 1.0 : 0.0;
    case Type::Integer: return static_cast<double>(std::get<int64_t>(storage_));
    case Type::Real: return std::get<double>(storage_);
    default: return std::nullopt;
  }
}

bool Value::boolValue() const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(storage_);
    case Type::Integer: return std::get<int64_t>(storage_) != 0;
    case Type::Real: return std::get<double>(storage_) != 0.0;
    default: return false;
  }
}

const Value* Value::find(std::string_view key) const {
  const cv::Dictionary* dict = dictionary();
  if (!dict) return nullptr;
  auto it = dict->find(key);
  return it == dict->end() ? nullptr : &it->second;
}

Value& Value::operator[](std::string_view key) {
  // A null Value becomes an empty dictionary on its first keyed access, so chained indexing builds
  // nested dictionaries.
  if (isNull()) storage_ = cv::Dictionary{};
  cv::Dictionary& dict = std::get<cv::Dictionary>(storage_);  // throws on misuse of a non-dictionary
  auto it = dict.find(key);
  // A missing key is inserted with a null Value, so even a read through operator[] adds the key.
  if (it == dict.end()) it = dict.emplace(std::string(key), Value()).first;
  return it->second;
}

bool Value::erase(std::string_view key) {
  cv::Dictionary* dict = dictionary();
  if (!dict) return false;
  auto it = dict->find(key);
  if (it == dict->end()) return false;
  dict->erase(it);
  return true;
}

void Value::push_back(Value item) {
  // A null Value becomes an empty array before the first push. Any other non-array type makes
  // std::get throw.
  if (isNull()) storage_ = cv::Array{};
  std::get<cv::Array>(storage_).push_back(std::move(item));
}

// Counts items, entries, characters or bytes. Numbers, dates, booleans and null report 0.
size_t Value::size() const {
  if (const auto* a = array()) return a->size();
  if (const auto* d = dictionary()) return d->size();
  if (const auto* s = string()) return s->size();
  if (const auto* b = data()) return b->size();
  return 0;
}

namespace {

// Old-style plist quoting: plain words stay bare, everything else is quoted with escapes.
std::string QuoteIfNeeded(const std::string& text) {
  // An empty string never counts as bare, so it prints as "". Only letters, digits and _ . $ / : -
  // keep a word bare: "agent" stays bare, "two words" gets quoted.
  bool bare = !text.empty();
  for (unsigned char c : text) {
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '$' || c == '/' || c == ':' || c == '-')) {
      bare = false;
      break;
    }
  }
  if (bare) return text;
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

void DescribeInto(std::string& out, const Value& value, int indent, bool nested);

void Indent(std::string& out, int level) { out.append(static_cast<size_t>(level) * 4, ' '); }

void DescribeArray(std::string& out, const Array& array, int indent) {
  // An empty array still spans two lines, with ")" at the caller's indent.
  if (array.empty()) {
    out += "(\n";
    Indent(out, indent);
    out += ")";
    return;
  }
  out += "(\n";
  for (size_t i = 0; i < array.size(); ++i) {
    Indent(out, indent + 1);
    DescribeInto(out, array[i], indent + 1, true);
    // Array items are separated by commas with none after the last, whereas every dictionary entry
    // ends with ";".
    if (i + 1 < array.size()) out += ",";
    out += "\n";
  }
  Indent(out, indent);
  out += ")";
}

void DescribeDictionary(std::string& out, const Dictionary& dict, int indent) {
  out += "{\n";
  for (const auto& [key, item] : dict) {
    Indent(out, indent + 1);
    out += QuoteIfNeeded(key);
    out += " = ";
    DescribeInto(out, item, indent + 1, true);
    out += ";\n";
  }
  Indent(out, indent);
  out += "}";
}

void DescribeInto(std::string& out, const Value& value, int indent, bool nested) {
  switch (value.type()) {
    // At top level strings, dates and nulls print raw. Nested ones are quoted, so a date's spaces
    // or "<null>" stay a single token inside a list or dictionary.
    case Value::Type::Null: out += nested ? "\"<null>\"" : "<null>"; break;
    case Value::Type::Bool: out += value.boolValue() ? "1" : "0"; break;
    case Value::Type::Integer: out += std::to_string(*value.integer()); break;
    case Value::Type::Real: out += RealDescription(*value.real()); break;
    case Value::Type::String: out += nested ? QuoteIfNeeded(*value.string()) : *value.string(); break;
    case Value::Type::Data: out += Describe(*value.data()); break;
    case Value::Type::Date: out += nested ? "\"" + Describe(*value.date()) + "\"" : Describe(*value.date()); break;
    case Value::Type::Array: DescribeArray(out, *value.array(), indent); break;
    case Value::Type::Dictionary: DescribeDictionary(out, *value.dictionary(), indent); break;
  }
}

}  // namespace

std::string RealDescription(double value) {
  char buffer[64];
  // Tries 15, 16, then 17 significant digits and keeps the first that reads back as the same
  // double. 0.1 succeeds at 15 digits and prints "0.1", and 2.0 prints "2". The loop stops at 17
  // regardless.
  for (int precision = 15; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
    if (precision == 17 || std::strtod(buffer, nullptr) == value) break;
  }
  return buffer;
}

std::string Describe(const Value& value) {
  std::string out;
  DescribeInto(out, value, 0, false);
  return out;
}

std::string Describe(const Array& value) {
  std::string out;
  DescribeArray(out, value, 0);
  return out;
}

std::string Describe(const Dictionary& value) {
  std::string out;
  DescribeDictionary(out, value, 0);
  return out;
}

std::string Describe(const Date& value) {
  // floor rather than truncation, so a negative fractional time goes to the earlier second: -0.5
  // becomes -1, one second before the epoch.
  std::time_t seconds = static_cast<std::time_t>(std::floor(value.secondsSince1970));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return buffer;
}

std::string Describe(const Data& value) {
  // Long data prints its length only, as the platform does, to keep logs readable.
  std::string out = "{length = " + std::to_string(value.size()) + ", bytes = 0x";
  static const char* kHex = "0123456789abcdef";
  // Data of up to 24 bytes is shown in full. Longer data shows its first 8 bytes, " ... ", then
  // its last 4: for 30 bytes, indexes 0-7 and 26-29.
  size_t shown = value.size() <= 24 ? value.size() : 8;
  for (size_t i = 0; i < shown; ++i) {
    // Each byte becomes two lowercase hex digits, high nibble first.
    out += kHex[value[i] >> 4];
    out += kHex[value[i] & 15];
  }
  if (shown < value.size()) {
    out += " ... ";
    for (size_t i = value.size() - 4; i < value.size(); ++i) {
      out += kHex[value[i] >> 4];
      out += kHex[value[i] & 15];
    }
  }
  out += "}";
  return out;
}

}  // namespace cv
