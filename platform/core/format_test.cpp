/*
 * Exercises cv::Format through tables of actual and expected strings. The tables cover integer
 * widths and h/hh narrowing, and real, character and text conversions with their flags. They also
 * cover "%@" descriptions of values, errors, dates and data, and "(null)" for absent pointers and
 * optionals. The remaining tables check the fallbacks for missing, extra and mismatched arguments
 * and the bounds on widths taken from arguments. ExpectAll runs each table so a failing pair is
 * reported with its index.
 */
#include "platform/core/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/core/value.h"

namespace cv {
namespace {

struct Case {
  std::string actual;
  std::string expected;
};

// Every EXPECT_EQ in a table shares one source location, so SCOPED_TRACE adds the zero-based case
// index to any failure message.
void ExpectAll(std::initializer_list<Case> cases) {
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(index++));
    EXPECT_EQ(c.actual, c.expected);
  }
}

// The int -1 cases print 8 hex digits because asUnsigned masks to the argument's 32 bits, while
// the int64_t -1 prints 16. "%hd" with 70000 gives 70000 - 65536 = 4464.
TEST(FormatTest, IntegerConversionsUseTheArgumentsOwnWidth) {
  ExpectAll({
      {Format("%d", 42), "42"},
      {Format("%d", -7), "-7"},
      {Format("%ld", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Format("%ld", long{1234567890123}), "1234567890123"},
      {Format("%u", 4000000000u), "4000000000"},
      {Format("%lu", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Format("%i", short{-3}), "-3"},
      {Format("%d", true), "1"},
      {Format("%d", 'A'), "65"},
      {Format("%5d|%-5d|%05d", 42, 42, 42), "   42|42   |00042"},
      {Format("%+d", 5), "+5"},
      // A negative int read as unsigned keeps 32 bits, as printf would: kernel return codes
      // arrive as int and must print as 8 hex digits.
      {Format("%x", -1), "ffffffff"},
      {Format("0x%x", int32_t(0xdc008006u)), "0xdc008006"},
      {Format("%u", -1), "4294967295"},
      {Format("%lx", int64_t{-1}), "ffffffffffffffff"},
      {Format("%02x", uint8_t{0x0a}), "0a"},
      {Format("%02x", uint8_t{0xff}), "ff"},
      {Format("%02X:%02X", uint8_t{0xab}, uint8_t{0x1}), "AB:01"},
      {Format("%x", 255), "ff"},
      {Format("%#x", 255), "0xff"},
      {Format("%o", 8), "10"},
      {Format("%hhx", 0x1ff), "ff"},
      {Format("%hd", 70000), "4464"},
  });
}

// The star case takes 4 as the width for 7, then 3 as the width for 8 with "-" alignment. "%.2f"
// with the int 2 is read through asReal and prints "2.00".
TEST(FormatTest, RealCharacterAndTextConversions) {
  ExpectAll({
      {Format("%f", 1.5), "1.500000"},
      {Format("%.2f", 3.14159), "3.14"},
      {Format("%.2f", 2), "2.00"},  // an integer where a real is expected
      {Format("%8.3f|", -1.0), "  -1.000|"},
      {Format("%e", 12345.0), "1.234500e+04"},
      {Format("%g", 0.0001), "0.0001"},
      {Format("%c", 'x'), "x"},
      {Format("%c%c", 72, 105), "Hi"},
      {Format("%s", "text"), "text"},
      {Format("%s", std::string("std")), "std"},
      {Format("%s", std::string_view("view")), "view"},
      {Format("%5s|", "ab"), "   ab|"},
      {Format("%-5s|", "ab"), "ab   |"},
      {Format("%.2s", "abcdef"), "ab"},
      {Format("%-18s%@", "Version:", "1.3.0.25"), "Version:          1.3.0.25"},
      {Format("100%% sure"), "100% sure"},
      {Format("%%d"), "%d"},
      {Format("%*d|%-*d|", 4, 7, 3, 8), "   7|8  |"},
      {Format("%.*f", 1, 2.25), "2.2"},
      {Format("no conversions"), "no conversions"},
  });
}

// The dictionary was built with "name" first but prints "count" first, in the container's own
// order. Inside the list, 1 stays bare while "two words" is quoted because it holds a space, and
// the empty list still spans two lines. Date{0} prints the epoch in UTC, and two bytes of data are
// shown in full.
TEST(FormatTest, ObjectConversionPrintsDescriptions) {
  const Value dict = Value::Dict({{"name", "agent"}, {"count", 2}});
  const Value list = Value::List({1, "two words", Value::List()});
  HVError error = HVError::WithDescription("com.agent.modules.error", 5, "Module missing");
  ExpectAll({
      {Format("%@", "plain"), "plain"},
      {Format("%@", std::string("owned")), "owned"},
      {Format("%@", 42), "42"},
      {Format("%@", -3L), "-3"},
      {Format("%@", 0.1), "0.1"},
      {Format("%@", 2.0), "2"},
      {Format("%@", true), "1"},
      {Format("%@", Value("text")), "text"},
      {Format("%@", Value(7)), "7"},
      {Format("%@", dict), "{\n    count = 2;\n    name = agent;\n}"},
      {Format("%@", list), "(\n    1,\n    \"two words\",\n    (\n    )\n)"},
      {Format("%@", *dict.dictionary()), "{\n    count = 2;\n    name = agent;\n}"},
      {Format("[%@]", error), "[Error Domain=com.agent.modules.error Code=5 \"Module missing\" "
                               "UserInfo={NSLocalizedDescription=Module missing}]"},
      {Format("%@", &error), Describe(error)},
      {Format("%@", Date{0}), "1970-01-01 00:00:00 +0000"},
      {Format("%@", Data{0xde, 0xad}), "{length = 2, bytes = 0xdead}"},
      {Format("%10@|", "r"), "         r|"},
  });
}

// Every absent pointer or optional prints "(null)". A default Value is different: it is a present
// object whose own description is "<null>".
TEST(FormatTest, AbsentValuesPrintNull) {
  const char* noText = nullptr;
  const HVError* noError = nullptr;
  const Value* noValue = nullptr;
  std::optional<std::string> noString;
  std::optional<int> noNumber;
  std::optional<std::string> someString = "here";
  std::optional<int> someNumber = 9;
  ExpectAll({
      {Format("%s", noText), "(null)"},
      {Format("%@", noText), "(null)"},
      {Format("%@", nullptr), "(null)"},
      {Format("%@", noError), "(null)"},
      {Format("%@", noValue), "(null)"},
      {Format("%@", noString), "(null)"},
      {Format("%d", noNumber), "(null)"},
      {Format("%@ %d", someString, someNumber), "here 9"},
      {Format("%@", Value()), "<null>"},
  });
}

// Each mismatched case takes the description path: text stays as written, 2.9 truncates to 2, and
// a list under "%d" prints its full multi-line description.
TEST(FormatTest, MissingAndMismatchedArgumentsStaySafe) {
  int local = 0;
  ExpectAll({
      // Too few arguments: the text says so instead of reading garbage.
      {Format("%d and %@", 1), "1 and (missing)"},
      {Format("%s"), "(missing)"},
      // Extra arguments are ignored.
      {Format("%d", 1, 2, 3), "1"},
      // Mismatched conversions print the value sensibly.
      {Format("%d", "12abc"), "12abc"},
      {Format("%x", "text"), "text"},
      {Format("%f", "text"), "text"},
      {Format("%d", 2.9), "2"},
      {Format("%s", 17), "17"},
      {Format("%c", "word"), "word"},
      {Format("%d", Value::List({1})), "(\n    1\n)"},
      // "%n" must never write anywhere; unknown conversions print as written and take nothing.
      {Format("%n%d", 5), "%n5"},
      {Format("%k %d", 5), "%k 5"},
      // A format that ends inside a conversion.
      {Format("tail %", 1), "tail %"},
      {Format("tail %-5", 1), "tail %-5"},
  });
  // The address itself varies from run to run, so only the leading "0x" is compared.
  EXPECT_EQ(Format("%p", &local).substr(0, 2), "0x");
  // A null void pointer is captured as Kind::Null, so "%@" prints "(null)" rather than a pointer
  // value.
  EXPECT_EQ(Format("%@", static_cast<void*>(nullptr)), "(null)");
}

TEST(FormatTest, ArgumentWidthsAreBounded) {
  // A width that came from data cannot ask for gigabytes of padding.
  EXPECT_EQ(Format("%*d", 1 << 30, 1).size(), 4096u);
  // The '.' is dropped, leaving "%f" and its default six decimals.
  EXPECT_EQ(Format("%.*f", -1, 1.5), "1.500000");  // a negative precision means none
  EXPECT_EQ(Format("%*d|", -4, 1), "1   |");
  // Long results are not cut at an internal buffer size.
  const std::string longText(1000, 'a');
  // Padding to 5 is below the text length, so the 1000 characters come through whole. The result
  // is longer than the 128-byte stack buffer, so the heap pass is exercised.
  EXPECT_EQ(Format("%5s", longText), longText);
  // "1." followed by 300 zeros is 302 characters, again beyond the stack buffer.
  EXPECT_EQ(Format("%.300f", 1.0).size(), 302u);
}

}  // namespace
}  // namespace cv
