/*
 * Implements the printf-like engine behind cv::Format. FormatArg converts its captured value on
 * demand to a signed, unsigned or real number, or to description text. FormatArgs walks the format
 * once, copying plain text and parsing each "%" directive into a Directive. It takes the width,
 * precision and value arguments in that order, then rebuilds a narrow printf format from the
 * checked pieces. Text, object and null arguments fall back to their description under numeric
 * conversions, so printf never reads a value of the wrong type. A shortage of arguments prints
 * "(missing)", and extra arguments are simply never taken.
 */
#include "platform/core/format.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "platform/core/value.h"

namespace cv {

// Reals truncate toward zero, so 2.9 reads as 2. Text, object and null arguments read as 0.
int64_t FormatArg::asSigned() const {
  switch (kind_) {
    case Kind::Signed: return signed_;
    case Kind::Unsigned: return static_cast<int64_t>(unsigned_);
    case Kind::Real: return static_cast<int64_t>(real_);
    case Kind::Pointer: return static_cast<int64_t>(reinterpret_cast<uintptr_t>(pointer_));
    default: return 0;
  }
}

uint64_t FormatArg::asUnsigned() const {
  switch (kind_) {
    case Kind::Unsigned: return unsigned_;
    case Kind::Signed: {
      uint64_t bits = static_cast<uint64_t>(signed_);
      // Masks to the width the argument was passed with: an int -1 has bits_ 32 and gives
      // 0xffffffff. A 64-bit argument is returned whole, since a shift by 64 would be undefined.
      return bits_ < 64 ? bits & ((uint64_t{1} << bits_) - 1) : bits;
    }
    case Kind::Real: return static_cast<uint64_t>(real_);
    case Kind::Pointer: return reinterpret_cast<uintptr_t>(pointer_);
    default: return 0;
  }
}

// Pointers, text, objects and null read as 0.0 here.
double FormatArg::asReal() const {
  switch (kind_) {
    case Kind::Real: return real_;
    case Kind::Signed: return static_cast<double>(signed_);
    case Kind::Unsigned: return static_cast<double>(unsigned_);
    default: return 0;
  }
}

std::string FormatArg::description() const {
  switch (kind_) {
    case Kind::Signed: return std::to_string(signed_);
    case Kind::Unsigned: return std::to_string(unsigned_);
    case Kind::Real: return RealDescription(real_);
    case Kind::Text: return std::string(text_);
    case Kind::Pointer: {
      // 32 bytes is ample room for the "%p" text of a pointer.
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%p", pointer_);
      return buffer;
    }
    case Kind::Object: return describe_(object_);
    // Every kind returns inside the switch; the empty return after it is never reached for a valid
    // kind.
    case Kind::Null: return "(null)";
  }
  return {};
}

namespace {

// One conversion of the format: "%" flags width precision length conversion.
struct Directive {
  // Holds the width and precision as well as the flags, so the whole text can be pasted straight
  // after "%" when the printf format is rebuilt.
  std::string flags;      // "-+ #0" and the width/precision digits, copied verbatim
  bool starWidth = false;  // "*" widths take an argument of their own
  bool starPrecision = false;
  // Zero means no narrowing.
  unsigned lengthBits = 0;  // "hh" 8, "h" 16; other length modifiers follow the argument
  char conversion = 0;
};

// Upper bound for widths and precisions taken from arguments, and lower bound (as -4096) for
// widths.
constexpr int64_t kMaxStarWidth = 4096;
constexpr std::string_view kConversions = "diuxXocfFeEgGaAps@";

// Keeps the low bits, then flips and subtracts the sign bit. With 16 bits, 70000 masks to 4464,
// whose sign bit is clear, so it stays 4464; 0xffff gives 0x7fff - 0x8000 = -1. bits must be
// between 1 and 63.
int64_t SignExtend(uint64_t value, unsigned bits) {
  uint64_t sign = uint64_t{1} << (bits - 1);
  value &= (uint64_t{1} << bits) - 1;
  return static_cast<int64_t>((value ^ sign) - sign);
}

// printf with a runtime format built from a validated directive; the format is never user input.
template <class T>
void AppendPrintf(std::string& out, const std::string& directive, T value) {
  // The first pass uses a 128-byte stack buffer. snprintf returns the full length without the
  // terminator, so a longer result such as "%.300f" is formatted again into a heap buffer of that
  // size plus one.
  char small[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int needed = std::snprintf(small, sizeof small, directive.c_str(), value);
  // A negative result from snprintf appends nothing.
  if (needed < 0) return;
  if (static_cast<size_t>(needed) < sizeof small) {
    out.append(small, static_cast<size_t>(needed));
    return;
  }
  std::vector<char> large(static_cast<size_t>(needed) + 1);
  std::snprintf(large.data(), large.size(), directive.c_str(), value);
#pragma GCC diagnostic pop
  out.append(large.data(), static_cast<size_t>(needed));
}

// With no flags the text is appended directly, bypassing printf. Otherwise "%<flags>s" supplies
// the padding, the "-" alignment and ".n" truncation.
void AppendText(std::string& out, const std::string& flags, const std::string& text) {
  if (flags.empty()) {
    out += text;
    return;
  }
  AppendPrintf(out, "%" + flags + "s", text.c_str());
}

}  // namespace

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  // Hands out arguments in order and returns nullptr once they run out, which each caller checks.
  auto take = [&]() -> const FormatArg* { return next < args.size() ? &args[next++] : nullptr; };

  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // "%%" prints a single '%' and consumes no argument.
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    Directive directive;
    while (j < format.size() && std::string_view("-+ #0").find(format[j]) != std::string_view::npos) {
      directive.flags += format[j++];
    }
    // Marks where a star width's number must be inserted: after the flag characters, before any
    // precision. For "%-*d" with 4, "4" goes in at position 1, giving "-4".
    const size_t flagsEnd = directive.flags.size();
    if (j < format.size() && format[j] == '*') {
      directive.starWidth = true;
      ++j;
    }
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') directive.flags += format[j++];
    if (j < format.size() && format[j] == '.') {
      directive.flags += format[j++];
      if (j < format.size() && format[j] == '*') {
        directive.starPrecision = true;
        ++j;
      }
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') directive.flags += format[j++];
    }
    // Length modifiers mostly do not matter: the argument carries its own width. Only "h" and
    // "hh" narrow the value, as printf does.
    const size_t lengthStart = j;
    while (j < format.size() && std::string_view("hlLqjzt").find(format[j]) != std::string_view::npos) ++j;
    const std::string_view length = format.substr(lengthStart, j - lengthStart);
    if (length == "hh") directive.lengthBits = 8;
    if (length == "h") directive.lengthBits = 16;
    // The format ended inside a directive, so the rest is copied literally and no argument is
    // taken. "tail %-5" prints unchanged.
    if (j >= format.size()) {
      out.append(format.substr(i));
      break;
    }
    directive.conversion = format[j];
    if (kConversions.find(directive.conversion) == std::string_view::npos) {
      // Unknown conversion (including "%n"): print it as written and consume no argument.
      out.append(format.substr(i, j - i + 1));
      i = j;
      continue;
    }
    // Points i at the conversion character, so the loop's ++i resumes just after the directive.
    i = j;

    // Widths and precisions taken from arguments are bounded so a bad value cannot ask for
    // gigabytes of padding; a negative precision means none, as in printf.
    if (directive.starWidth) {
      const FormatArg* width = take();
      // A width of 1<<30 becomes 4096. A negative width keeps printf's meaning of left alignment:
      // -4 is inserted as "-4", so "%*d|" prints "1   |".
      directive.flags.insert(flagsEnd, std::to_string(std::clamp<int64_t>(width ? width->asSigned() : 0,
                                                                     -kMaxStarWidth, kMaxStarWidth)));
    }
    if (directive.starPrecision) {
      const FormatArg* precision = take();
      // Only the upper end is bounded. A negative precision removes the '.' added during parsing,
      // so "%.*f" with -1 runs as "%f".
      int64_t value = std::min<int64_t>(precision ? precision->asSigned() : 0, kMaxStarWidth);
      if (value >= 0) {
        directive.flags += std::to_string(value);
      } else {
        directive.flags.pop_back();  // the "."
      }
    }

    // Taken after any star arguments, matching printf's order of width, precision, value.
    const FormatArg* arg = take();
    if (!arg) {
      // Missing argument: keep the text visible instead of printing garbage.
      out += "(missing)";
      // "(missing)" ignores the directive's flags and width.
      continue;
    }
    using Kind = FormatArg::Kind;
    switch (directive.conversion) {
      case 'd':
      case 'i':
        if (arg->kind() == Kind::Text || arg->kind() == Kind::Object || arg->kind() == Kind::Null) {
          AppendText(out, directive.flags, arg->description());
        } else {
          int64_t value = arg->asSigned();
          // Narrows after reading, as printf does for "%hd": 70000 prints 4464.
          if (directive.lengthBits) value = SignExtend(static_cast<uint64_t>(value), directive.lengthBits);
          // Always formats through "ll", so any integer argument width fits.
          AppendPrintf(out, "%" + directive.flags + "lld", static_cast<long long>(value));
        }
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (arg->kind() == Kind::Text || arg->kind() == Kind::Object || arg->kind() == Kind::Null) {
          AppendText(out, directive.flags, arg->description());
        } else {
          uint64_t value = arg->asUnsigned();
          // For the unsigned conversions, "h" and "hh" just mask, so "%hhx" with 0x1ff prints
          // "ff".
          if (directive.lengthBits) value &= (uint64_t{1} << directive.lengthBits) - 1;
          AppendPrintf(out, "%" + directive.flags + "ll" + directive.conversion, static_cast<unsigned long long>(value));
        }
        break;
      case 'c':
        if (arg->kind() == Kind::Signed || arg->kind() == Kind::Unsigned) {
          // Only integer kinds become a character. Reals, pointers, text and objects print their
          // description.
          AppendPrintf(out, "%" + directive.flags + "c", static_cast<int>(arg->asSigned()));
        } else {
          AppendText(out, directive.flags, arg->description());
        }
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (arg->kind() == Kind::Text || arg->kind() == Kind::Object || arg->kind() == Kind::Null) {
          AppendText(out, directive.flags, arg->description());
        } else {
          AppendPrintf(out, "%" + directive.flags + directive.conversion, arg->asReal());
        }
        break;
      case 'p':
        // Prints the stored pointer_ field, which only pointer arguments set.
        AppendPrintf(out, "%" + directive.flags + "p", arg->pointer());
        break;
      case 's':
      case '@':
        // "%s" and "%@" share one path, so "%s" with 17 prints "17" and "%10@" pads like "%10s".
        AppendText(out, directive.flags, arg->description());
        break;
      // Not reached, because unknown conversions are filtered out before any argument is taken.
      default: break;
    }
  }
  return out;
}

}  // namespace cv
