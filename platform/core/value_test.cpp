/*
 * Checks the Value type with table-driven cases: which type each constructor gives, number
 * readings across bool, integer and real, typed accessors that give nullptr for other types,
 * in-place editing that turns null into a dictionary or array, equality that depends on type, and
 * the old-style property-list descriptions of dates, data and nested collections. The tests share
 * no state; each builds its own values.
 */
#include "platform/core/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace cv {
namespace {

TEST(ValueTest, EachConstructorGivesItsType) {
  struct Case {
    Value value;
    Value::Type type;
  };
  // The integer constructor takes any integral type except bool and char, so uint8_t and int64_t
  // both become Integer, and a null const char* still gives a String.
  const Case cases[] = {
      {Value(), Value::Type::Null},
      {Value(nullptr), Value::Type::Null},
      {Value(true), Value::Type::Bool},
      {Value(7), Value::Type::Integer},
      {Value(uint8_t{7}), Value::Type::Integer},
      {Value(int64_t{-7}), Value::Type::Integer},
      {Value(2.5), Value::Type::Real},
      {Value("text"), Value::Type::String},
      {Value(static_cast<const char*>(nullptr)), Value::Type::String},
      {Value(std::string("text")), Value::Type::String},
      {Value(std::string_view("text")), Value::Type::String},
      {Value(Data{1, 2}), Value::Type::Data},
      {Value(Date{5}), Value::Type::Date},
      {Value::List({1}), Value::Type::Array},
      {Value::Dict({{"a", 1}}), Value::Type::Dictionary},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.value));
    EXPECT_EQ(c.value.type(), c.type);
  }
  // The null pointer was stored as an empty string, so stringValue finds a String and never falls
  // back.
  EXPECT_EQ(Value(static_cast<const char*>(nullptr)).stringValue("fallback"), "");
}

TEST(ValueTest, NumbersReadAcrossKinds) {
  EXPECT_EQ(Value(true).integer(), 1);
  EXPECT_EQ(Value(false).real(), 0.0);
  EXPECT_EQ(Value(3).real(), 3.0);
  // Reals read as integers truncate toward zero: 3.9 gives 3 and -3.9 gives -3, not -4.
  EXPECT_EQ(Value(3.9).integer(), 3);
  EXPECT_EQ(Value(-3.9).integer(), -3);
  // Reals outside the 64-bit range saturate instead of overflowing; non-finite reals are no integer.
  EXPECT_EQ(Value(1e300).integer(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Value(-1e300).integer(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(Value(std::nan("")).integer(), std::nullopt);
  EXPECT_EQ(Value(INFINITY).integer(), std::nullopt);
  // Text is never read as a number here, so "12" yields nullopt and integerValue returns the
  // fallback -1.
  EXPECT_EQ(Value("12").integer(), std::nullopt);
  EXPECT_EQ(Value("12").integerValue(-1), -1);
  EXPECT_TRUE(Value(0.5).boolValue());
  EXPECT_FALSE(Value(0).boolValue());
  // boolValue only looks at numbers, so any string is false, whatever it says.
  EXPECT_FALSE(Value("YES").boolValue());
  EXPECT_TRUE(Value(true).isNumber());
  EXPECT_FALSE(Value("1").isNumber());
}

TEST(ValueTest, TypedAccessIsNullForOtherTypes) {
  const Value text("x");
  EXPECT_NE(text.string(), nullptr);
  EXPECT_EQ(text.data(), nullptr);
  EXPECT_EQ(text.date(), nullptr);
  EXPECT_EQ(text.array(), nullptr);
  EXPECT_EQ(text.dictionary(), nullptr);
  // find on a value that is not a dictionary gives nullptr instead of failing.
  EXPECT_EQ(text.find("x"), nullptr);
  EXPECT_EQ(Value(5).stringValue("fallback"), "fallback");
}

TEST(ValueTest, DictionaryAndArrayEditing) {
  Value value;
  value["b"] = 2;  // null becomes a dictionary
  // The first operator[] inserts a null under "a", and the second one turns that null into a
  // dictionary holding "nested".
  value["a"]["nested"] = "deep";
  ASSERT_TRUE(value.isDictionary());
  EXPECT_EQ(value.size(), 2u);
  ASSERT_NE(value.find("a"), nullptr);
  EXPECT_EQ(value.find("a")->find("nested")->stringValue(), "deep");
  EXPECT_EQ(value.find("missing"), nullptr);
  EXPECT_EQ(value.dictionary()->begin()->first, "a");  // keys kept sorted
  EXPECT_TRUE(value.erase("b"));
  EXPECT_FALSE(value.erase("b"));
  EXPECT_FALSE(Value(1).erase("b"));

  Value list;
  list.push_back(1);
  list.push_back("two");
  ASSERT_TRUE(list.isArray());
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ((*list.array())[1], Value("two"));
  // size counts characters for strings and bytes for data, and is 0 for scalars.
  EXPECT_EQ(Value("four").size(), 4u);
  EXPECT_EQ(Value(Data(3)).size(), 3u);
  EXPECT_EQ(Value(3).size(), 0u);
}

TEST(ValueTest, EqualityIsByTypeAndContent) {
  EXPECT_EQ(Value::Dict({{"a", Value::List({1, "x"})}}), Value::Dict({{"a", Value::List({1, "x"})}}));
  // The variant alternative takes part in the comparison, so 1, 1.0 and true are three different
  // values.
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value(true));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_NE(Value::Dict({{"a", 1}}), Value::Dict({{"a", 2}}));
  EXPECT_EQ(Value(Date{1.5}), Value(Date{1.5}));
}

TEST(ValueTest, DescriptionsFollowThePlatformsOldStylePlist) {
  struct Case {
    Value value;
    const char* expected;
  };
  // Date{-1.5} prints as 23:59:58, so fractional seconds before 1970 round down to the earlier
  // second. In the dictionary case, keys print in sorted order; a bare word stays unquoted, while
  // text with spaces, empty text and escaped text is quoted, and a nested null prints as the
  // quoted "<null>".
  const Case cases[] = {
      {Value(), "<null>"},
      {Value(true), "1"},
      {Value(-12), "-12"},
      {Value(0.1), "0.1"},
      {Value(1e21), "1e+21"},
      {Value(1.0 / 3.0), "0.3333333333333333"},
      {Value("top level text stays bare"), "top level text stays bare"},
      {Value(Date{978307200}), "2001-01-01 00:00:00 +0000"},
      {Value(Date{-1.5}), "1969-12-31 23:59:58 +0000"},
      {Value(Data{0xde, 0xad}), "{length = 2, bytes = 0xdead}"},
      {Value::Dict(), "{\n}"},
      {Value::List(), "(\n)"},
      {Value::Dict({{"plain", "word"},
                    {"needs quotes", "two words"},
                    {"empty", ""},
                    {"escaped", "say \"hi\"\n"},
                    {"null", Value()},
                    {"list", Value::List({1, Value::Dict({{"k", "v"}})})}}),
       "{\n"
       "    empty = \"\";\n"
       "    escaped = \"say \\\"hi\\\"\\n\";\n"
       "    list = (\n"
       "        1,\n"
       "        {\n"
       "            k = v;\n"
       "        }\n"
       "    );\n"
       "    \"needs quotes\" = \"two words\";\n"
       "    null = \"<null>\";\n"
       "    plain = word;\n"
       "}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Describe(c.value), c.expected);
}

TEST(ValueTest, LongDataDescriptionIsAbridged) {
  Data bytes(100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  // With bytes 0 to 99, the description keeps the first 8 bytes and the last 4 (96 to 99, hex
  // 60616263) around " ... ".
  EXPECT_EQ(Describe(bytes), "{length = 100, bytes = 0x0001020304050607 ... 60616263}");
  EXPECT_EQ(Describe(Data{}), "{length = 0, bytes = 0x}");
}

TEST(ValueTest, RealDescriptionIsShortestRoundTrip) {
  // Each value, including the smallest denormal and the largest finite double, must read back
  // through strtod as an equal double.
  for (double real : {0.1, 0.3, 1.0 / 3.0, 123456789.123, 5e-324, 1.7976931348623157e308, -0.0}) {
    EXPECT_EQ(std::strtod(RealDescription(real).c_str(), nullptr), real) << RealDescription(real);
  }
  EXPECT_EQ(RealDescription(0.3), "0.3");
  EXPECT_EQ(RealDescription(INFINITY), "inf");
}

}  // namespace
}  // namespace cv
