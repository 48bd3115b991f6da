/*
 * Exercises the JSON codec end to end: parsing of every value type, compact and pretty output,
 * refusal of values JSON cannot represent, malformed input and nesting limits. Each test builds
 * values, runs Parse or Serialize, and checks the result or the Cocoa-domain error left in
 * HVError.
 */
#include "platform/serialization/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace cv::json {
namespace {

TEST(JsonTest, ParsesEveryJSONType) {
  HVError error;
  // The int64 maximum stays an integer while the next larger literal becomes a double, escapes
  // including a surrogate pair decode to UTF-8, and the repeated "dup" key keeps its last value,
  // 2.
  auto value = Parse(R"({"null": null, "yes": true, "no": false, "int": -42, "big": 9223372036854775807,
      "huge": 18446744073709551615, "real": 2.5, "exp": 1e3, "text": "caf\u00e9 \ud83c\udf89 \"q\" \\ \n",
      "list": [1, [], {}], "nested": {"a": {"b": [null]}}, "dup": 1, "dup": 2})",
                     &error);
  ASSERT_TRUE(value) << Describe(error);
  EXPECT_EQ(*value, Value::Dict({
                        {"null", Value()},
                        {"yes", true},
                        {"no", false},
                        {"int", -42},
                        {"big", std::numeric_limits<int64_t>::max()},
                        {"huge", 18446744073709551615.0},  // past int64: a real
                        {"real", 2.5},
                        {"exp", 1000.0},
                        {"text", "café 🎉 \"q\" \\ \n"},
                        {"list", Value::List({1, Value::List(), Value::Dict()})},
                        {"nested", Value::Dict({{"a", Value::Dict({{"b", Value::List({Value()})}})}})},
                        {"dup", 2},
                    }));
  // Top-level scalars are accepted, with whitespace around them skipped.
  EXPECT_EQ(Parse("  7 "), Value(7));
  EXPECT_EQ(Parse("\"top\""), Value("top"));
}

TEST(JsonTest, CompactAndPrettyOutput) {
  const Value value = Value::Dict({{"b", Value::List({1, 2.5, true, Value()})}, {"a", "x\"y"}, {"e", Value::Dict()}});
  // Keys come out sorted, "a" before "b", whatever order the literal used; compact output has no
  // spaces.
  EXPECT_EQ(Serialize(value), R"({"a":"x\"y","b":[1,2.5,true,null],"e":{}})");
  // Pretty style indents by two spaces, puts a space after each colon and writes an empty
  // dictionary as {}.
  EXPECT_EQ(Serialize(value, Style::Pretty),
            "{\n"
            "  \"a\": \"x\\\"y\",\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"e\": {}\n"
            "}");
  // Round trip, including unicode and control characters.
  const Value text = Value::List({"ünï 🎉", "tab\tand\x01", std::numeric_limits<int64_t>::min(), 0.1});
  // The int64 minimum and 0.1 must survive text form exactly.
  EXPECT_EQ(Parse(*Serialize(text)), text);
  // Broken UTF-8 is replaced rather than thrown about.
  auto broken = Serialize(Value(std::string("a\xff")));
  ASSERT_TRUE(broken);
  // The lone 0xFF byte becomes the three UTF-8 bytes of U+FFFD, so serialisation still succeeds.
  EXPECT_EQ(*broken, "\"a\xef\xbf\xbd\"");
}

TEST(JsonTest, WhatJSONCannotHoldFailsToSerialise) {
  struct Case {
    Value value;
    const char* problem;
  };
  // The error message must name the offending kind, whether the value is top-level or nested.
  const Case cases[] = {
      {Value(Data{1}), "data"},
      {Value::Dict({{"when", Date{0}}}), "date"},
      {Value::List({1, NAN}), "NaN or infinity"},
      {Value(INFINITY), "NaN or infinity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.value));
    HVError error;
    EXPECT_FALSE(Serialize(c.value, Style::Compact, &error));
    EXPECT_EQ(error.domain(), kHVCocoaErrorDomain);
    EXPECT_NE(error.localizedDescription().find(c.problem), std::string::npos) << error.localizedDescription();
    EXPECT_FALSE(Serialize(c.value, Style::Pretty));
  }
}

TEST(JsonTest, ValidJSONObjectsAreCollectionsOfJSONValues) {
  EXPECT_TRUE(IsValidJSONObject(Value::Dict({{"a", Value::List({1, "x", Value()})}})));
  EXPECT_TRUE(IsValidJSONObject(Value::List()));
  // Only a list or dictionary at the top counts, and every nested value must be
  // JSON-representable.
  EXPECT_FALSE(IsValidJSONObject(Value("scalar")));
  EXPECT_FALSE(IsValidJSONObject(Value(1)));
  EXPECT_FALSE(IsValidJSONObject(Value::Dict({{"a", Data{}}})));
  EXPECT_FALSE(IsValidJSONObject(Value::List({Date{0}})));
}

TEST(JsonTest, MalformedInputFailsWithAnError) {
  // Includes trailing commas, single quotes, leading zeros, a fraction with no digits, a lone
  // surrogate escape, an embedded NUL (hence the explicit length 5), a byte-order mark and the NaN
  // and Infinity literals.
  const std::string cases[] = {
      "", "   ", "{", "[1,]", "{'a':1}", "nul", "\"\\x\"", "{} x", "{\"a\" 1}", "[1 2]", "\"unterminated",
      "01", "1.", "-", "\"\\ud800\"", std::string("\"a\0b\"", 5), "\xef\xbb\xbf{", "NaN", "Infinity",
  };
  for (const std::string& input : cases) {
    SCOPED_TRACE(input);
    HVError error;
    EXPECT_FALSE(Parse(input, &error));
    // Every failure uses code 3840, not a per-problem code.
    EXPECT_TRUE(error.is(kHVCocoaErrorDomain, 3840)) << Describe(error);
  }
}

TEST(JsonTest, DeepNestingIsRefused) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 500 levels parse; 100000 must fail with a "nested too deeply" message.
  EXPECT_TRUE(Parse(nested(500)));
  HVError error;
  EXPECT_FALSE(Parse(nested(100000), &error));
  EXPECT_NE(Describe(error).find("nested too deeply"), std::string::npos);
  // Unbalanced deep input as well.
  EXPECT_FALSE(Parse(std::string(100000, '{')));
  EXPECT_FALSE(Parse(std::string(100000, '[')));
}

}  // namespace
}  // namespace cv::json
