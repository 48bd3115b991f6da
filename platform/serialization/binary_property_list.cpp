// The binary property-list format "bplist00": a header, the objects, a table of object offsets and
// a 32-byte trailer naming the sizes, the object count, the top object and the table's position.
//
// Our own codec rather than libplist's: binary property lists arrive from other processes (XPC
// messages) and libplist recurses without bound on nested input, and its date interface is 32-bit.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string_view>

#include "platform/serialization/property_list_codecs.h"

namespace cv::plist::detail {

namespace {

// The smallest valid file is 8 + 1 + 32 = 41 bytes: header, one single-byte object and the
// trailer.
constexpr size_t kHeaderSize = 8;
constexpr size_t kTrailerSize = 32;
constexpr std::string_view kMagic = "bplist00";

// The high nibble selects the type and the low nibble carries a size or count; simple objects and
// kDate match on the whole byte.
enum Marker : uint8_t {
  kNull = 0x00,
  kFalse = 0x08,
  kTrue = 0x09,
  kInteger = 0x10,
  kReal = 0x20,
  kDate = 0x33,
  kData = 0x40,
  kASCIIString = 0x50,
  kUTF16String = 0x60,
  kUID = 0x80,
  kArray = 0xA0,
  kOrderedSet = 0xB0,
  kSet = 0xC0,
  kDictionary = 0xD0,
};

// Folds bytes most significant first, e.g. {0x01, 0x02} with width 2 gives 0x0102 = 258; width 0
// gives 0. Callers must have checked that width bytes are in range.
uint64_t ReadBigEndian(const uint8_t* bytes, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value = (value << 8) | bytes[i];
  return value;
}

double ReadDouble(const uint8_t* bytes) { return std::bit_cast<double>(ReadBigEndian(bytes, 8)); }

class Reader {
 public:
  // For a 1000-byte input, objectBudget_ is 4000 + 65536 = 69536 objects and byteBudget_ is
  // max(16000, 64 MiB) = 64 MiB.
  explicit Reader(std::span<const uint8_t> bytes)
      : bytes_(bytes),
        // A file can reference one object many times; these budgets stop a small file from
        // expanding into an enormous value through shared references.
        objectBudget_(4 * static_cast<uint64_t>(bytes.size()) + (1u << 16)),
        byteBudget_(std::max<uint64_t>(16 * static_cast<uint64_t>(bytes.size()), 64u << 20)) {}

  // Reports the first specific failure recorded by fail, or a generic message when none was
  // recorded.
  std::optional<Value> read(std::string& problem) {
    std::optional<Value> value = readAll();
    if (!value) problem = problem_.empty() ? "malformed binary property list" : problem_;
    return value;
  }

 private:
  std::optional<Value> readAll() {
    if (bytes_.size() < kHeaderSize + 1 + kTrailerSize) return fail("binary property list too short");
    if (std::memcmp(bytes_.data(), kMagic.data(), kMagic.size()) != 0) return fail("not a bplist00 property list");
    // Everything at or after end_ is trailer; all object reads are bounded by it.
    end_ = bytes_.size() - kTrailerSize;
    const uint8_t* trailer = bytes_.data() + end_;
    // Trailer bytes 0-5 are ignored; 6 and 7 are the widths, then three 8-byte fields: object
    // count, top object, offset-table position.
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    objectCount_ = ReadBigEndian(trailer + 8, 8);
    const uint64_t top = ReadBigEndian(trailer + 16, 8);
    tableOffset_ = ReadBigEndian(trailer + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return fail("bad trailer sizes");
    if (objectCount_ == 0 || top >= objectCount_) return fail("bad object count or top object");
    if (tableOffset_ < kHeaderSize || tableOffset_ >= end_) return fail("offset table outside the file");
    // Written as a division so objectCount_ * offsetSize_ cannot overflow; e.g. a table at 100
    // with end_ at 120 and 2-byte offsets allows at most 10 objects. This check is what keeps
    // objectOffset's table reads inside the file.
    if (objectCount_ > (end_ - tableOffset_) / offsetSize_) return fail("offset table truncated");
    return readObject(top, 0);
  }

  // Keeps only the first message, so failures reported while recursion unwinds don't overwrite the
  // innermost cause. It returns nullopt so callers can write return fail(...).
  std::nullopt_t fail(const char* message) {
    if (problem_.empty()) problem_ = message;
    return std::nullopt;
  }

  // True when `count` bytes starting at `position` lie inside the object area.
  bool available(uint64_t position, uint64_t count) const { return position <= end_ && count <= end_ - position; }

  // Reads the element count of a marker; 0xF in its low nibble means an integer object follows.
  bool readCount(uint64_t& cursor, uint8_t low, uint64_t& count) {
    // A low nibble below 0xF is the count itself, e.g. 0x53 is an ASCII string of 3 bytes.
    if (low != 0x0F) {
      count = low;
      return true;
    }
    if (!available(cursor, 1)) return false;
    const uint8_t marker = bytes_[cursor++];
    // Only 1-, 2-, 4- or 8-byte integers are accepted as counts, e.g. 0x11 0x01 0x00 gives 256.
    if ((marker & 0xF0) != kInteger || (marker & 0x0F) > 3) return false;
    const size_t width = size_t{1} << (marker & 0x0F);
    if (!available(cursor, width)) return false;
    count = ReadBigEndian(bytes_.data() + cursor, width);
    cursor += width;
    return true;
  }

  // An offset must point into the object area, which also guarantees the marker read in readObject
  // is in range.
  bool objectOffset(uint64_t ref, uint64_t& offset) const {
    if (ref >= objectCount_) return false;
    offset = ReadBigEndian(bytes_.data() + tableOffset_ + ref * offsetSize_, offsetSize_);
    return offset >= kHeaderSize && offset < end_;
  }

  // The budget is shared by the whole read and never refilled, so a large data object referenced
  // many times is charged at each reference.
  bool spendBytes(uint64_t count) {
    if (count > byteBudget_) return false;
    byteBudget_ -= count;
    return true;
  }

  // Each call costs one unit of objectBudget_, even for a reference already read, so shared
  // objects count once per appearance. The top object starts at depth 0.
  std::optional<Value> readObject(uint64_t ref, int depth) {
    if (depth > kMaxDepth) return fail("binary property list nested too deeply");
    if (objectBudget_ == 0) return fail("binary property list expands to too many objects");
    --objectBudget_;
    uint64_t cursor = 0;
    if (!objectOffset(ref, cursor)) return fail("object reference out of range");
    const uint8_t marker = bytes_[cursor++];
    const uint8_t low = marker & 0x0F;
    switch (marker & 0xF0) {
      case 0x00:
        if (marker == kNull) return Value();
        if (marker == kFalse) return Value(false);
        if (marker == kTrue) return Value(true);
        return fail("unknown simple object");
      case kInteger: return readInteger(cursor, low);
      case kReal: {
        // Low nibble 2 is a 4-byte float, widened to double; 3 is an 8-byte double; any other size
        // is rejected.
        if (low == 2 && available(cursor, 4)) {
          return Value(static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(ReadBigEndian(bytes_.data() + cursor, 4)))));
        }
        if (low == 3 && available(cursor, 8)) return Value(ReadDouble(bytes_.data() + cursor));
        return fail("bad real");
      }
      case 0x30: {
        if (marker != kDate || !available(cursor, 8)) return fail("bad date");
        const double since2001 = ReadDouble(bytes_.data() + cursor);
        if (!std::isfinite(since2001)) return fail("date is not a finite number");
        // The file counts seconds from 2001; adding kReferenceDateOffset moves the value to Date's
        // 1970-based seconds.
        return Value(Date{since2001 + kReferenceDateOffset});
      }
      case kData: {
        uint64_t count = 0;
        // Availability is checked after readCount because the cursor may have moved past an
        // extended count integer.
        if (!readCount(cursor, low, count) || !available(cursor, count)) return fail("data truncated");
        if (!spendBytes(count)) return fail("binary property list expands to too much data");
        const uint8_t* start = bytes_.data() + cursor;
        return Value(Data(start, start + count));
      }
      case kASCIIString: {
        uint64_t count = 0;
        if (!readCount(cursor, low, count) || !available(cursor, count)) return fail("string truncated");
        if (!spendBytes(count)) return fail("binary property list expands to too much data");
        std::string text;
        text.reserve(count);
        // Bytes past 0x7F are read as Latin-1 rather than passed on as broken UTF-8.
        for (uint64_t i = 0; i < count; ++i) AppendUTF8(text, bytes_[cursor + i]);
        return Value(std::move(text));
      }
      case kUTF16String: {
        uint64_t count = 0;
        // count units of 2 bytes each must fit between the cursor and end_; the division avoids
        // overflowing 2 * count.
        if (!readCount(cursor, low, count) || count > (end_ - std::min(cursor, end_)) / 2) {
          return fail("string truncated");
        }
        if (!spendBytes(2 * count)) return fail("binary property list expands to too much data");
        return Value(DecodeUTF16(bytes_.data() + cursor, count));
      }
      case kUID: {
        // Markers 0x80 to 0x87 give widths 1 to 8. The UID comes back as a one-entry dictionary
        // under the key CF$UID.
        const size_t width = size_t{low} + 1;
        if (width > 8 || !available(cursor, width)) return fail("bad UID");
        return Value::Dict({{"CF$UID", static_cast<int64_t>(ReadBigEndian(bytes_.data() + cursor, width))}});
      }
      case kArray:
      case kOrderedSet:
      case kSet: {
        uint64_t count = 0;
        // Each element is a refSize_-byte reference. Ordered sets and sets are read as plain
        // arrays and keep duplicates, and the Writer writes them back as arrays.
        if (!readCount(cursor, low, count) || count > (end_ - std::min(cursor, end_)) / refSize_) {
          return fail("array truncated");
        }
        Array array;
        array.reserve(count);
        for (uint64_t i = 0; i < count; ++i) {
          // References are not bounded here; readObject rejects bad ones through objectOffset.
          auto item = readObject(ReadBigEndian(bytes_.data() + cursor + i * refSize_, refSize_), depth + 1);
          if (!item) return std::nullopt;
          array.push_back(std::move(*item));
        }
        return Value(std::move(array));
      }
      case kDictionary: {
        uint64_t count = 0;
        // A dictionary stores all count key references, then all count value references, so it
        // needs 2 * count * refSize_ bytes.
        if (!readCount(cursor, low, count) || count > (end_ - std::min(cursor, end_)) / refSize_ / 2) {
          return fail("dictionary truncated");
        }
        Dictionary dict;
        for (uint64_t i = 0; i < count; ++i) {
          auto key = readObject(ReadBigEndian(bytes_.data() + cursor + i * refSize_, refSize_), depth + 1);
          if (!key) return std::nullopt;
          if (!key->isString()) return fail("dictionary key is not a string");
          auto item = readObject(ReadBigEndian(bytes_.data() + cursor + (count + i) * refSize_, refSize_), depth + 1);
          if (!item) return std::nullopt;
          // A repeated key keeps the value read last.
          dict.insert_or_assign(*key->string(), std::move(*item));
        }
        return Value(std::move(dict));
      }
      default: return fail("unknown object type");
    }
  }

  // The low nibble is log2 of the width: 0 to 4 give 1, 2, 4, 8 and 16 bytes.
  std::optional<Value> readInteger(uint64_t cursor, uint8_t low) {
    if (low > 4) return fail("bad integer size");
    const size_t width = size_t{1} << low;
    if (!available(cursor, width)) return fail("integer truncated");
    const uint8_t* bytes = bytes_.data() + cursor;
    // Widths under 8 are unsigned, so a single 0xFF byte is 255, not -1; 0xFFFFFFFF in 4 bytes is
    // 4294967295.
    if (width < 8) return Value(static_cast<int64_t>(ReadBigEndian(bytes, width)));  // unsigned
    // The 8-byte form is two's complement, so eight 0xFF bytes read as -1.
    if (width == 8) return Value(static_cast<int64_t>(ReadBigEndian(bytes, 8)));     // signed
    // 128-bit: what writers use for unsigned values past INT64_MAX, or sign-extended negatives.
    const uint64_t high = ReadBigEndian(bytes, 8);
    const uint64_t lowBits = ReadBigEndian(bytes + 8, 8);
    // A positive value above INT64_MAX becomes a double and loses precision beyond 2^53.
    if (high == 0) {
      if (lowBits > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Value(static_cast<double>(lowBits));  // as the JSON reader does
      }
      return Value(static_cast<int64_t>(lowBits));
    }
    // Accepts only sign-extended negatives: all high bits set and the top bit of the low half set,
    // e.g. sixteen 0xFF bytes give -1.
    if (high == ~uint64_t{0} && (lowBits >> 63) != 0) return Value(static_cast<int64_t>(lowBits));
    return fail("integer out of range");
  }

  // Units are big-endian, and the caller has checked that 2 * count bytes are available. A high
  // surrogate followed by a low one combines, e.g. D83D DE00 gives U+1F600.
  static std::string DecodeUTF16(const uint8_t* bytes, uint64_t count) {
    std::string text;
    text.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
      uint32_t unit = (uint32_t{bytes[2 * i]} << 8) | bytes[2 * i + 1];
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count) {
        uint32_t next = (uint32_t{bytes[2 * i + 2]} << 8) | bytes[2 * i + 3];
        if (next >= 0xDC00 && next <= 0xDFFF) {
          AppendUTF8(text, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
          ++i;
          continue;
        }
      }
      AppendUTF8(text, unit);  // a lone surrogate becomes U+FFFD
    }
    return text;
  }

  std::span<const uint8_t> bytes_;
  uint64_t end_ = 0;  // start of the trailer
  size_t offsetSize_ = 0;
  size_t refSize_ = 0;
  uint64_t objectCount_ = 0;
  uint64_t tableOffset_ = 0;
  // Objects still allowed, decremented by every readObject call.
  uint64_t objectBudget_;
  // Data and string bytes still allowed, decremented by spendBytes.
  uint64_t byteBudget_;
  std::string problem_;
};

// The smallest of 1, 2, 4 or 8 bytes that holds value, e.g. 300 needs 2.
size_t BytesFor(uint64_t value) {
  if (value <= 0xFF) return 1;
  if (value <= 0xFFFF) return 2;
  if (value <= 0xFFFFFFFFu) return 4;
  return 8;
}

// Writes the low width bytes, most significant first; higher bytes are dropped.
void AppendBigEndian(Data& out, uint64_t value, size_t width) {
  for (size_t i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

class Writer {
 public:
  // Works in two passes: flatten numbers every object with the root at 0, then entries are written
  // in index order while their offsets are recorded. refSize_ must be set before the second pass,
  // because collections write their references with it.
  std::optional<Data> write(const Value& value, std::string& problem) {
    if (!flatten(value, 0)) {
      problem = problem_;
      return std::nullopt;
    }
    // After a successful flatten there is at least the root entry, so size() - 1 cannot wrap; 300
    // entries give a largest index of 299 and 2-byte references.
    refSize_ = BytesFor(entries_.size() - 1);
    Data out(kMagic.begin(), kMagic.end());
    std::vector<uint64_t> offsets;
    offsets.reserve(entries_.size());
    for (const Entry& entry : entries_) {
      offsets.push_back(out.size());
      if (!writeEntry(out, entry)) {
        problem = problem_;
        return std::nullopt;
      }
    }
    const uint64_t tableOffset = out.size();
    // Offsets only grow, so the last one is the largest and fixes the width of every table slot.
    const size_t offsetSize = BytesFor(offsets.empty() ? 0 : offsets.back());
    for (uint64_t offset : offsets) AppendBigEndian(out, offset, offsetSize);
    // Six zero bytes, then the widths, count, top index and table offset, in the layout
    // Reader::readAll expects.
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<uint8_t>(offsetSize));
    out.push_back(static_cast<uint8_t>(refSize_));
    AppendBigEndian(out, entries_.size(), 8);
    AppendBigEndian(out, 0, 8);  // the top object is always the first
    AppendBigEndian(out, tableOffset, 8);
    return out;
  }

 private:
  // One object of the file: a value, or a dictionary key (strings share entries).
  struct Entry {
    // Set for every non-string object.
    const Value* value = nullptr;
    // Set for string entries, whether values or dictionary keys.
    const std::string* text = nullptr;
    // Entry indices: array items in order, or all keys followed by all values.
    std::vector<uint64_t> children;
  };

  bool fail(std::string message) {
    if (problem_.empty()) problem_ = std::move(message);
    return false;
  }

  // Equal strings share one entry. strings_ views and Entry::text point into the value being
  // written, which outlives this temporary Writer in SerializeBinary.
  std::optional<uint64_t> addString(const std::string& text) {
    auto it = strings_.find(text);
    if (it != strings_.end()) return it->second;
    if (!IsValidUTF8(text)) {
      fail("string is not valid UTF-8");
      return std::nullopt;
    }
    entries_.push_back(Entry{nullptr, &text, {}});
    strings_.emplace(text, entries_.size() - 1);
    return entries_.size() - 1;
  }

  // A parent is pushed before its children, so the root gets index 0 and children always have
  // higher indices. Null is refused even though the Reader decodes kNull.
  std::optional<uint64_t> flatten(const Value& value, int depth) {
    if (depth > kMaxDepth) {
      fail("nested too deeply");
      return std::nullopt;
    }
    if (value.isString()) return addString(*value.string());
    if (value.isNull()) {
      fail("null value");
      return std::nullopt;
    }
    const uint64_t index = entries_.size();
    entries_.push_back(Entry{&value, nullptr, {}});
    std::vector<uint64_t> children;
    if (const Array* array = value.array()) {
      children.reserve(array->size());
      for (const Value& item : *array) {
        auto child = flatten(item, depth + 1);
        if (!child) return std::nullopt;
        children.push_back(*child);
      }
    } else if (const Dictionary* dict = value.dictionary()) {
      // All keys come first and then all values, matching the Reader's layout; both loops walk the
      // dictionary in the same order, so key i pairs with value i.
      children.reserve(2 * dict->size());
      for (const auto& [key, item] : *dict) {
        auto child = addString(key);
        if (!child) return std::nullopt;
        children.push_back(*child);
      }
      for (const auto& [key, item] : *dict) {
        auto child = flatten(item, depth + 1);
        if (!child) return std::nullopt;
        children.push_back(*child);
      }
    }
    // Written through the index because the recursive calls may have reallocated entries_.
    entries_[index].children = std::move(children);
    return index;
  }

  // Counts up to 14 fit in the low nibble; e.g. 20 bytes of data are written as 0x4F, then 0x10
  // 0x14.
  static void writeMarkerWithCount(Data& out, uint8_t marker, uint64_t count) {
    if (count < 0x0F) {
      out.push_back(static_cast<uint8_t>(marker | count));
      return;
    }
    out.push_back(static_cast<uint8_t>(marker | 0x0F));
    writeUnsigned(out, count);
  }

  static void writeUnsigned(Data& out, uint64_t value) {
    const size_t width = BytesFor(value);
    // countr_zero of the width is its log2, e.g. width 4 gives the marker 0x12.
    out.push_back(static_cast<uint8_t>(kInteger | std::countr_zero(width)));
    AppendBigEndian(out, value, width);
  }

  bool writeEntry(Data& out, const Entry& entry) {
    if (entry.text) return writeString(out, *entry.text);
    const Value& value = *entry.value;
    switch (value.type()) {
      case Value::Type::Bool: out.push_back(value.boolValue() ? kTrue : kFalse); return true;
      case Value::Type::Integer: {
        const int64_t number = *value.integer();
        // Non-negative numbers use the shortest width: 255 is 0x10 0xFF, and 256 is 0x11 0x01
        // 0x00.
        if (number >= 0) {
          writeUnsigned(out, static_cast<uint64_t>(number));
        } else {
          out.push_back(static_cast<uint8_t>(kInteger | 3));  // negatives are always 8 bytes, two's complement
          AppendBigEndian(out, static_cast<uint64_t>(number), 8);
        }
        return true;
      }
      case Value::Type::Real:
        out.push_back(static_cast<uint8_t>(kReal | 3));
        AppendBigEndian(out, std::bit_cast<uint64_t>(*value.real()), 8);
        return true;
      case Value::Type::Date: {
        const double since2001 = value.date()->secondsSince1970 - kReferenceDateOffset;
        if (!std::isfinite(since2001)) return fail("date is not a finite number");
        out.push_back(kDate);
        AppendBigEndian(out, std::bit_cast<uint64_t>(since2001), 8);
        return true;
      }
      case Value::Type::Data:
        writeMarkerWithCount(out, kData, value.data()->size());
        out.insert(out.end(), value.data()->begin(), value.data()->end());
        return true;
      case Value::Type::Array:
        writeMarkerWithCount(out, kArray, entry.children.size());
        for (uint64_t child : entry.children) AppendBigEndian(out, child, refSize_);
        return true;
      case Value::Type::Dictionary:
        // children holds keys and values together, so half its size is the number of pairs.
        writeMarkerWithCount(out, kDictionary, entry.children.size() / 2);
        for (uint64_t child : entry.children) AppendBigEndian(out, child, refSize_);
        return true;
      case Value::Type::String:  // strings are entries of their own, with `text` set
      case Value::Type::Null: break;
    }
    return fail("value cannot be written");
  }

  static bool writeString(Data& out, const std::string& text) {
    // All-ASCII text is stored byte for byte; any byte of 0x80 or more switches the whole string
    // to UTF-16.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      writeMarkerWithCount(out, kASCIIString, text.size());
      out.insert(out.end(), text.begin(), text.end());
      return true;
    }
    std::vector<uint16_t> units;
    units.reserve(text.size());
    size_t index = 0;
    uint32_t codePoint = 0;
    while (index < text.size()) {
      if (!NextCodePoint(text, index, codePoint)) return false;  // validated when added
      // Code points above the BMP split into a pair, e.g. U+1F600 minus 0x10000 is 0xF600, giving
      // D83D and DE00.
      if (codePoint >= 0x10000) {
        codePoint -= 0x10000;
        units.push_back(static_cast<uint16_t>(0xD800 + (codePoint >> 10)));
        units.push_back(static_cast<uint16_t>(0xDC00 + (codePoint & 0x3FF)));
      } else {
        units.push_back(static_cast<uint16_t>(codePoint));
      }
    }
    writeMarkerWithCount(out, kUTF16String, units.size());
    for (uint16_t unit : units) AppendBigEndian(out, unit, 2);
    return true;
  }

  std::vector<Entry> entries_;
  // Maps each string to its entry index.
  std::map<std::string_view, uint64_t> strings_;
  // Width of object references, fixed in write before any entry is written.
  size_t refSize_ = 1;
  std::string problem_;
};

}  // namespace

// Each call uses a fresh Reader, so the budgets apply per parse.
std::optional<Value> ParseBinary(std::span<const uint8_t> bytes, std::string& problem) {
  return Reader(bytes).read(problem);
}

std::optional<Data> SerializeBinary(const Value& value, std::string& problem) {
  return Writer().write(value, problem);
}

}  // namespace cv::plist::detail
