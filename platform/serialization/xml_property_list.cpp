// The XML property-list format, read with pugixml (whose parser does not recurse and expands no
// entities beyond the predefined ones) and written directly in the layout the platform writes.

#include <pugixml.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/serialization/property_list_codecs.h"

namespace cv::plist::detail {

namespace {

// Written before every value; write() appends the closing "</plist>" after a successful
// writeValue.
constexpr std::string_view kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
// The standard base64 alphabet: a character's index is its 6-bit value. readData and writeData
// both use it.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  // Jan and Feb count as months 13 and 14 of the previous year. That puts the leap day last in the
  // year, so the day-of-year formula needs no leap test.
  year -= month <= 2;
  // Floor division for negative years: year -1 gives (-1 - 399) / 400 = -1, not 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  // Always 0..399, since era was floored.
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  // Day of the year counted from March 1. January (month + 9 = 10) gives (1530 + 2) / 5 = 306.
  const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  // One extra day every 4th year, less every 100th; the 400th falls in the next era.
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // Example 1970-01-01: year becomes 1969, era 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080.
  // Then 4 * 146097 + 135080 = 719468, minus 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// Inverse of DaysFromCivil; DateText uses it to turn whole days since 1970 into a calendar date.
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  // The subtractions undo the leap days so that each year of the era spans 365 or 366 days.
  const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // March-based month index 0..11, with 10 and 11 being January and February.
  const unsigned mp = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February of the March-based year belong to the next calendar year.
  year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2);
}

// Returns an empty view for all-whitespace text, else the slice from the first to the last
// non-space character.
std::string_view Trim(std::string_view text) {
  const char* space = " \t\r\n";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // Only space, tab, CR and LF count as whitespace.
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// ---- Reading ----

class Reader {
 public:
  // Parses the whole buffer, then reads one value. That value is either the only element inside a
  // root <plist> or, with any other root name, the root element itself.
  std::optional<Value> read(std::span<const uint8_t> bytes, std::string& problem) {
    pugi::xml_document document;
    // Whitespace-only text is kept where it is an element's only content: "<string> </string>".
    const pugi::xml_parse_result result = document.load_buffer(
        bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata_single, pugi::encoding_auto);
    // pugixml reports the byte offset where parsing stopped.
    if (!result) {
      problem = std::string("XML error: ") + result.description() + " at offset " + std::to_string(result.offset);
      return std::nullopt;
    }
    // An empty document has no element, and top is then null.
    pugi::xml_node top = document.document_element();
    if (!top) {
      problem = "no property-list element";
      return std::nullopt;
    }
    // A <plist> wrapper must hold exactly one element; whitespace around it is allowed, anything
    // else fails.
    if (std::string_view(top.name()) == "plist") {
      pugi::xml_node only;
      for (pugi::xml_node child : top.children()) {
        if (child.type() == pugi::node_element) {
          // A second element child fails at once, even if its value would be valid.
          if (only) return fail(problem, "plist element holds more than one value");
          only = child;
        } else if (!IsBlank(child)) {
          return fail(problem, "text outside the value");
        }
      }
      if (!only) return fail(problem, "empty plist element");
      top = only;
    }
    // The value starts at depth 0; each nested dict or array adds one.
    auto value = readElement(top, 0);
    // Errors below are collected in problem_ and copied out only on failure.
    if (!value) problem = problem_;
    return value;
  }

 private:
  // Writes straight to the caller's string for errors found before any element is read.
  static std::nullopt_t fail(std::string& problem, const char* message) {
    problem = message;
    return std::nullopt;
  }

  // Only the first message is kept, so the innermost cause survives as the recursion unwinds.
  std::nullopt_t fail(std::string message) {
    if (problem_.empty()) problem_ = std::move(message);
    return std::nullopt;
  }

  static bool IsBlank(pugi::xml_node node) {
    // CDATA is never blank, because only pcdata nodes are checked.
    return node.type() == pugi::node_pcdata && Trim(node.value()).empty();
  }

  // The text of a leaf element; nullopt when it holds elements.
  static std::optional<std::string> TextOf(pugi::xml_node element) {
    // Concatenates every text and CDATA child and ignores other node kinds. An empty element gives
    // an empty string, not nullopt.
    std::string text;
    for (pugi::xml_node child : element.children()) {
      if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        text += child.value();
      } else if (child.type() == pugi::node_element) {
        return std::nullopt;
      }
    }
    return text;
  }

  std::optional<Value> readElement(pugi::xml_node element, int depth) {
    // kMaxDepth bounds the recursion; the writer enforces the same limit.
    if (depth > kMaxDepth) return fail("XML property list nested too deeply");
    const std::string_view name = element.name();
    if (name == "dict") return readDictionary(element, depth);
    if (name == "array") return readArray(element, depth);
    if (name == "true" || name == "false") {
      // Whitespace inside <true> or <false> is allowed.
      if (element.first_child() && !IsBlank(element.first_child())) return fail("<" + std::string(name) + "> is not empty");
      return Value(name == "true");
    }
    auto text = TextOf(element);
    if (!text) return fail("<" + std::string(name) + "> holds elements");
    // String text is kept untrimmed; the numeric and date readers get trimmed text.
    if (name == "string") return Value(std::move(*text));
    if (name == "integer") return readInteger(Trim(*text));
    if (name == "real") return readReal(Trim(*text));
    if (name == "date") return readDate(Trim(*text));
    // Data is passed untrimmed because readData skips whitespace anywhere in it.
    if (name == "data") return readData(*text);
    return fail("unknown element <" + std::string(name) + ">");
  }

  std::optional<Value> readDictionary(pugi::xml_node element, int depth) {
    Dictionary dict;
    // Holds a key while its value is awaited; entries must alternate <key>, value.
    std::optional<std::string> key;
    for (pugi::xml_node child : element.children()) {
      if (child.type() != pugi::node_element) {
        if (!IsBlank(child)) return fail("text inside <dict>");
        continue;
      }
      if (!key) {
        if (std::string_view(child.name()) != "key") return fail("<dict> entry without a <key>");
        // Key text is not trimmed, so " a" and "a" are different keys.
        key = TextOf(child);
        if (!key) return fail("<key> holds elements");
        continue;
      }
      auto value = readElement(child, depth + 1);
      if (!value) return std::nullopt;
      // A repeated key replaces the earlier value.
      dict.insert_or_assign(std::move(*key), std::move(*value));
      key.reset();
    }
    // A dictionary ending on a key fails.
    if (key) return fail("<key> without a value");
    return Value(std::move(dict));
  }

  std::optional<Value> readArray(pugi::xml_node element, int depth) {
    Array array;
    for (pugi::xml_node child : element.children()) {
      if (child.type() != pugi::node_element) {
        if (!IsBlank(child)) return fail("text inside <array>");
        continue;
      }
      auto value = readElement(child, depth + 1);
      if (!value) return std::nullopt;
      array.push_back(std::move(*value));
    }
    return Value(std::move(array));
  }

  // Decimal with an optional sign, or hexadecimal after "0x". Values past INT64_MAX (up to
  // UINT64_MAX) become reals, as in the other readers.
  std::optional<Value> readInteger(std::string_view text) {
    bool negative = false;
    // One leading sign only; "+-1" fails later as a bad digit.
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
      negative = text[0] == '-';
      text.remove_prefix(1);
    }
    int base = 10;
    // Requires more than "0x", so a bare "0x" stays decimal and fails on the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      base = 16;
      text.remove_prefix(2);
    }
    if (text.empty()) return fail("empty <integer>");
    uint64_t magnitude = 0;
    for (char c : text) {
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (base == 16 && c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (base == 16 && c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return fail("bad <integer> " + std::string(text));
      }
      // Checks before multiplying: magnitude * base + digit fits in uint64 exactly when magnitude
      // <= (max - digit) / base.
      if (magnitude > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) {
        return fail("<integer> out of range");
      }
      magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (negative) {
      // A negative value may go one past INT64_MAX. A magnitude of 9223372036854775808 maps
      // straight to INT64_MIN, because negating it as int64 would overflow.
      if (magnitude > kMax + 1) return fail("<integer> out of range");
      return Value(magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude));
    }
    // Positive values from INT64_MAX + 1 to UINT64_MAX become doubles and may lose low digits.
    // "-0" gives integer 0.
    if (magnitude > kMax) return Value(static_cast<double>(magnitude));
    return Value(static_cast<int64_t>(magnitude));
  }

  std::optional<Value> readReal(std::string_view text) {
    if (text.empty()) return fail("empty <real>");
    // strtod needs a NUL-terminated string, and a string_view has no terminator.
    const std::string copy(text);
    char* end = nullptr;
    // strtod also accepts the "nan" and "+infinity"/"-infinity" spellings that RealText writes.
    const double value = std::strtod(copy.c_str(), &end);
    // All of the trimmed text must be consumed; "1.5x" fails.
    if (end != copy.c_str() + copy.size()) return fail("bad <real> " + copy);
    return Value(value);
  }

  // "2015-03-10T12:00:00Z", optionally with fractional seconds.
  std::optional<Value> readDate(std::string_view text) {
    // Reads exactly `width` digits starting at `position`. It fails past the end of the text or on
    // any non-digit.
    auto number = [&](size_t position, size_t width, unsigned& out) {
      if (position + width > text.size()) return false;
      out = 0;
      for (size_t i = position; i < position + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + static_cast<unsigned>(text[i] - '0');
      }
      return true;
    };
    unsigned year, month, day, hour, minute, second;
    // Every separator index is checked against the size first, so short text fails without reading
    // past its end.
    const bool shaped = number(0, 4, year) && text.size() > 4 && text[4] == '-' && number(5, 2, month) &&
                        text.size() > 7 && text[7] == '-' && number(8, 2, day) && text.size() > 10 &&
                        text[10] == 'T' && number(11, 2, hour) && text.size() > 13 && text[13] == ':' &&
                        number(14, 2, minute) && text.size() > 16 && text[16] == ':' && number(17, 2, second);
    if (!shaped) return fail("bad <date> " + std::string(text));
    // 19 is the length of "YYYY-MM-DDTHH:MM:SS".
    size_t position = 19;
    double fraction = 0;
    if (position < text.size() && text[position] == '.') {
      double scale = 0.1;
      ++position;
      const size_t digits = position;
      while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
        // Any number of fraction digits is accepted; ".5" adds 0.5 and ".25" adds 0.25.
        fraction += (text[position++] - '0') * scale;
        scale /= 10;
      }
      // A dot with no digits after it fails.
      if (position == digits) return fail("bad <date> " + std::string(text));
    }
    // Exactly one 'Z' must end the text, so time-zone offsets fail.
    if (position + 1 != text.size() || text[position] != 'Z') return fail("bad <date> " + std::string(text));
    // February is allowed 29 days here; the leap test below rejects the 29th in other years.
    static constexpr unsigned kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 1900 is not a leap year, 2000 is.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 59) {
      return fail("bad <date> " + std::string(text));
    }
    const int64_t days = DaysFromCivil(year, month, day);
    // Example: "1970-01-02T00:00:01.5Z" gives 1 day * 86400 + 1 + 0.5 = 86401.5 seconds.
    const double seconds = static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second) + fraction;
    return Value(Date{seconds});
  }

  std::optional<Value> readData(std::string_view text) {
    Data data;
    // Four base64 characters make three bytes, so this is about the decoded size.
    data.reserve(text.size() * 3 / 4);
    uint32_t accumulator = 0;
    int bits = 0;
    size_t padding = 0;
    for (char c : text) {
      // Whitespace may appear anywhere, including between the 76-column lines other writers
      // produce.
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      if (c == '=') {
        ++padding;
        continue;
      }
      const size_t index = kBase64Alphabet.find(c);
      // Padding must come last: an alphabet character after any '=' fails.
      if (index == std::string_view::npos || padding > 0) return fail("bad base64 in <data>");
      // Holds fewer than 8 leftover bits plus 6 new ones, so it never needs more than 14 bits.
      accumulator = (accumulator << 6) | static_cast<uint32_t>(index);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        // The top 8 of the held bits form the next byte.
        data.push_back(static_cast<uint8_t>(accumulator >> bits));
        // Keeps only the bits not yet emitted.
        accumulator &= (1u << bits) - 1;
      }
    }
    // 4 characters give 3 bytes with 0 bits left, 3 give 2 with 2 left, and 2 give 1 with 4 left.
    // Six or more leftover bits mean a lone character, which fails.
    if (padding > 2 || bits >= 6) return fail("bad base64 in <data>");
    return Value(std::move(data));
  }

  std::string problem_;
};

// ---- Writing ----

class Writer {
 public:
  // The header goes out before the value, so on failure the partial text is dropped and only
  // problem is set.
  std::optional<Data> write(const Value& value, std::string& problem) {
    out_.append(kHeader);
    if (!writeValue(value, 0)) {
      problem = problem_;
      return std::nullopt;
    }
    out_ += "</plist>\n";
    // Returns the finished text as bytes.
    return Data(out_.begin(), out_.end());
  }

 private:
  bool fail(std::string message) {
    if (problem_.empty()) problem_ = std::move(message);
    return false;
  }

  // One tab per depth level.
  void indent(int depth) { out_.append(static_cast<size_t>(depth), '\t'); }

  // Escapes text content. Characters XML 1.0 cannot carry (most C0 controls) fail the write
  // rather than produce a file other readers reject; a carriage return is written as a reference
  // because readers turn a literal one into a line feed.
  bool appendEscaped(std::string_view text) {
    size_t index = 0;
    while (index < text.size()) {
      const size_t start = index;
      uint32_t codePoint = 0;
      // NextCodePoint advances index past one code point; malformed UTF-8 fails the write.
      if (!NextCodePoint(text, index, codePoint)) return fail("string is not valid UTF-8");
      switch (codePoint) {
        case '&': out_ += "&amp;"; break;
        case '<': out_ += "&lt;"; break;
        case '>': out_ += "&gt;"; break;
        case '\r': out_ += "&#13;"; break;
        // Tab and line feed pass literally, and XML readers keep them.
        case '\t':
        case '\n': out_ += static_cast<char>(codePoint); break;
        default:
          if (codePoint < 0x20 || codePoint == 0xFFFE || codePoint == 0xFFFF) {
            return fail("string holds a character XML cannot carry");
          }
          // Copies the code point's original UTF-8 bytes unchanged.
          out_.append(text.substr(start, index - start));
      }
    }
    return true;
  }

  // escape is set for strings and keys. Numbers and dates are written raw, since their text holds
  // no markup characters.
  bool writeElement(int depth, std::string_view tag, std::string_view text, bool escape) {
    indent(depth);
    out_ += '<';
    out_ += tag;
    out_ += '>';
    if (escape) {
      if (!appendEscaped(text)) return false;
    } else {
      out_ += text;
    }
    out_ += "</";
    out_ += tag;
    out_ += ">\n";
    return true;
  }

  bool writeValue(const Value& value, int depth) {
    if (depth > kMaxDepth) return fail("nested too deeply");
    switch (value.type()) {
      // Null has no property-list element, so it fails the write.
      case Value::Type::Null: return fail("null value");
      case Value::Type::Bool:
        indent(depth);
        // Booleans are self-closing; the reader accepts empty <true/> and <false/>.
        out_ += value.boolValue() ? "<true/>\n" : "<false/>\n";
        return true;
      // to_string gives plain decimal, which readInteger reads back.
      case Value::Type::Integer: return writeElement(depth, "integer", std::to_string(*value.integer()), false);
      case Value::Type::Real: return writeElement(depth, "real", RealText(*value.real()), false);
      case Value::Type::String: return writeElement(depth, "string", *value.string(), true);
      case Value::Type::Date: {
        std::string text;
        // Only years 1 to 9999 have a date element; other values fail the write.
        if (!DateText(value.date()->secondsSince1970, text)) return fail("date out of range");
        return writeElement(depth, "date", text, false);
      }
      // writeData cannot fail, since any bytes have a base64 form.
      case Value::Type::Data: writeData(*value.data(), depth); return true;
      case Value::Type::Array: {
        indent(depth);
        // Empty containers are self-closing; the reader finds no children and returns an empty
        // array or dictionary.
        if (value.array()->empty()) {
          out_ += "<array/>\n";
          return true;
        }
        out_ += "<array>\n";
        for (const Value& item : *value.array()) {
          if (!writeValue(item, depth + 1)) return false;
        }
        indent(depth);
        out_ += "</array>\n";
        return true;
      }
      case Value::Type::Dictionary: {
        indent(depth);
        if (value.dictionary()->empty()) {
          out_ += "<dict/>\n";
          return true;
        }
        out_ += "<dict>\n";
        for (const auto& [key, item] : *value.dictionary()) {
          // Keys are escaped like strings and appear in the dictionary's own iteration order.
          if (!writeElement(depth + 1, "key", key, true) || !writeValue(item, depth + 1)) return false;
        }
        indent(depth);
        out_ += "</dict>\n";
        return true;
      }
    }
    return fail("value cannot be written");
  }

  // Base64-encodes the data on its own indented lines. Empty data gives just <data> and </data>.
  void writeData(const Data& data, int depth) {
    indent(depth);
    out_ += "<data>\n";
    std::string line;
    for (size_t i = 0; i < data.size(); i += 3) {
      // Packs up to three bytes into 24 bits; bytes past the end count as zero.
      const uint32_t chunk = (uint32_t{data[i]} << 16) | (i + 1 < data.size() ? uint32_t{data[i + 1]} << 8 : 0) |
                             (i + 2 < data.size() ? uint32_t{data[i + 2]} : 0);
      line += kBase64Alphabet[(chunk >> 18) & 63];
      line += kBase64Alphabet[(chunk >> 12) & 63];
      // '=' stands in for each byte missing from the last group.
      line += i + 1 < data.size() ? kBase64Alphabet[(chunk >> 6) & 63] : '=';
      line += i + 2 < data.size() ? kBase64Alphabet[chunk & 63] : '=';
      // A line is emitted after 17 groups (68 characters), or with the last group.
      if (line.size() >= 68 || i + 3 >= data.size()) {
        indent(depth);
        out_ += line;
        out_ += '\n';
        line.clear();
      }
    }
    indent(depth);
    out_ += "</data>\n";
  }

  static std::string RealText(double value) {
    if (std::isnan(value)) return "nan";
    // These spellings are ones strtod in readReal accepts.
    if (std::isinf(value)) return value > 0 ? "+infinity" : "-infinity";
    return RealDescription(value);
  }

  // Whole seconds, as the format keeps them; years 1 to 9999 only.
  static bool DateText(double secondsSince1970, std::string& text) {
    if (!std::isfinite(secondsSince1970)) return false;
    // Floor, not truncation: -0.5 becomes -1, which is 1969-12-31T23:59:59Z.
    const double whole = std::floor(secondsSince1970);
    constexpr double kLimit = 253402300800.0;  // 10000-01-01
    constexpr double kFirst = -62135596800.0;  // 0001-01-01
    // Keeps the year within 1..9999, so %04lld always gives four digits.
    if (whole < kFirst || whole >= kLimit) return false;
    const auto seconds = static_cast<int64_t>(whole);
    int64_t days = seconds / 86400;
    // C++ division truncates toward zero, so negative seconds need the fix-up below.
    int64_t rest = seconds % 86400;
    if (rest < 0) {
      // Example: -1 gives days 0 and rest -1, which becomes days -1 and rest 86399, or 23:59:59 on
      // 1969-12-31.
      rest += 86400;
      --days;
    }
    int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days, year, month, day);
    char buffer[96];  // room for any 64-bit fields, though dates are range-checked above
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(year), month,
                  day, static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    text = buffer;
    return true;
  }

  // The whole document is built here, so a Writer is used for one write only.
  std::string out_;
  std::string problem_;
};

}  // namespace

// A fresh Reader per call, so problem_ starts empty.
std::optional<Value> ParseXML(std::span<const uint8_t> bytes, std::string& problem) {
  return Reader().read(bytes, problem);
}

// A fresh Writer per call, so out_ and problem_ start empty.
std::optional<Data> SerializeXML(const Value& value, std::string& problem) {
  return Writer().write(value, problem);
}

}  // namespace cv::plist::detail
