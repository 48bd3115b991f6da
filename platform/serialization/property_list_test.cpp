/*
 * Tests the property-list front end and both codecs: round trips of a sample holding every type,
 * exact XML layout, reading of hand-written XML and binary input, agreement with libplist, and
 * rejection of malformed, truncated, cyclic, deeply nested or explosively shared input. Binary
 * inputs are assembled byte by byte by AssembleBinary and DeepBinary so single structures can be
 * broken on purpose. Read failures must surface as Cocoa-domain code 3840 and write failures as
 * 3851. A fixture with a temporary directory covers ReadFile and WriteFile, including permissions
 * and error paths.
 */
#include "platform/serialization/property_list.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "platform/fs/files.h"

namespace cv::plist {
namespace {

// Seconds from the Unix epoch to the property-list reference date, equal to kReferenceDateOffset;
// Date values in these tests are Unix seconds.
constexpr double k2001 = 978307200.0;

// Byte-for-byte conversions between Data and text, used to inspect serialised output and to build
// binary files.
std::string Text(const Data& data) { return std::string(data.begin(), data.end()); }

Data Bytes(std::string_view text) { return Data(text.begin(), text.end()); }

// Every type, the integer widths of the binary format, text that needs escaping or UTF-16.
Value Sample() {
  Data small{0, 1, 2, 0xff};
  // 300 bytes whose values vary (i * 7 wrapped to a byte), so any misplaced byte shows up in the
  // comparison.
  Data large(300);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
  // Integers sit on both sides of 255/256, 65535/65536 and 2^32-1/2^32 and at both int64 extremes;
  // dates include ones before 1970 and before the reference date.
  return Value::Dict({
      {"bools", Value::List({true, false})},
      {"integers", Value::List({0, 1, 255, 256, 65535, 65536, int64_t{4294967295}, int64_t{4294967296}, -1, -5,
                                std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()})},
      {"reals", Value::List({0.1, -2.5, 1e300, 1e-300, 0.0, 123456789.125})},
      {"strings", Value::List({"", "plain", "  ", "<tag attr=\"x\"> & 'q'", "line\nbreak\tand\r\nreturn",
                               "ünïcødé 日本語 🎉", "a string longer than fifteen characters"})},
      {"data", Value::List({Data{}, small, large})},
      {"dates", Value::List({Date{k2001}, Date{0}, Date{-2208988800.0} /* 1900 */,
                             Date{32503680000.0} /* 3000 */, Date{1426000000}})},
      {"empty", Value::Dict({{"array", Value::List()}, {"dict", Value::Dict()}})},
      {"nested", Value::Dict({{"level", Value::List({Value::Dict({{"deeper", Value::List({1, "x"})}})})}})},
      {"ключ & <key>", "unicode and escaped key"},
  });
}

TEST(PropertyListTest, RoundTripsEveryTypeInBothFormats) {
  for (Format format : {Format::XML, Format::Binary}) {
    SCOPED_TRACE(format == Format::XML ? "xml" : "binary");
    HVError error;
    auto bytes = Serialize(Sample(), format, &error);
    ASSERT_TRUE(bytes) << Describe(error);
    auto back = Parse(*bytes, &error);
    ASSERT_TRUE(back) << Describe(error);
    // Both formats must reproduce the whole sample exactly.
    EXPECT_EQ(*back, Sample());
  }
}

TEST(PropertyListTest, BinaryKeepsWhatXMLCannot) {
  // Fractions of seconds, dates before 2001 with fractions, far dates and NUL characters.
  const Value value = Value::List({Date{k2001 - 99.75}, Date{k2001 + 0.5}, Date{k2001 - 0.5},
                                   Date{k2001 + 63113904000.0} /* year 4001 */, std::string("nul\0inside", 10),
                                   std::string("\x01\x1b control")});
  // Fractional seconds on both sides of the reference date, a date in year 4001, an embedded NUL
  // and control characters must all come back exactly from binary.
  auto bytes = Serialize(value, Format::Binary);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Parse(*bytes), value);
}

TEST(PropertyListTest, XMLKeepsWholeSecondsOfDates) {
  // The written time, 23:58:20, is 100 seconds before the reference date: the fraction is rounded
  // down, not toward zero, which would give 23:58:21.
  auto bytes = Serialize(Value(Date{k2001 - 99.75}), Format::XML);
  ASSERT_TRUE(bytes);
  EXPECT_NE(Text(*bytes).find("<date>2000-12-31T23:58:20Z</date>"), std::string::npos) << Text(*bytes);
  EXPECT_EQ(Parse(*bytes), Value(Date{k2001 - 100}));
}

TEST(PropertyListTest, XMLHasTheStandardHeaderAndLayout) {
  // Keys are emitted sorted, not in insertion order; the expected text also fixes tab indentation,
  // base64 data on its own indented line and the self-closing <array/> for an empty list.
  auto bytes = Serialize(Value::Dict({{"CFBundleIdentifier", "com.corvane.agent"},
                                      {"Count", 3},
                                      {"Flag", true},
                                      {"Blob", Data{1, 2, 3}},
                                      {"List", Value::List()}}),
                         Format::XML);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Text(*bytes),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Blob</key>\n"
            "\t<data>\n"
            "\tAQID\n"
            "\t</data>\n"
            "\t<key>CFBundleIdentifier</key>\n"
            "\t<string>com.corvane.agent</string>\n"
            "\t<key>Count</key>\n"
            "\t<integer>3</integer>\n"
            "\t<key>Flag</key>\n"
            "\t<true/>\n"
            "\t<key>List</key>\n"
            "\t<array/>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(PropertyListTest, ReadsAMacOSStyleXMLPropertyList) {
  // The reader must skip comments, trim whitespace around integers, accept hexadecimal integers
  // (0x1F is 31) and exponents in reals, decode &amp;, take CDATA literally, keep whitespace-only
  // strings and read <string/> as empty.
  const std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<!-- written by Xcode -->
	<key>CFBundleDevelopmentRegion</key>
	<string>en</string>
	<key>CFBundleExecutable</key>
	<string>$(EXECUTABLE_NAME)</string>
	<key>CFBundleShortVersionString</key>
	<string>1.3.0</string>
	<key>LSMinimumSystemVersion</key>
	<string>10.10</string>
	<key>NSHumanReadableCopyright</key>
	<string>Copyright © 2016 Corvane &amp; Co. All rights reserved.</string>
	<key>Retries</key>
	<integer> -2 </integer>
	<key>Mask</key>
	<integer>0x1F</integer>
	<key>Ratio</key>
	<real>2.5e-1</real>
	<key>Installed</key>
	<date>2015-03-10T12:30:45Z</date>
	<key>Icon</key>
	<data>
	iVBORw0KGgo=
	</data>
	<key>Script</key>
	<string><![CDATA[if a < b && c]]></string>
	<key>Spaces</key>
	<string>   </string>
	<key>Empty</key>
	<string/>
	<key>Features</key>
	<array>
		<true/>
		<false/>
		<dict/>
	</array>
</dict>
</plist>
)";
  HVError error;
  auto value = Parse(text, &error);
  ASSERT_TRUE(value) << Describe(error);
  // The XML date is expected as Unix seconds 1425990645, read as UTC.
  const Value expected = Value::Dict({
      {"CFBundleDevelopmentRegion", "en"},
      {"CFBundleExecutable", "$(EXECUTABLE_NAME)"},
      {"CFBundleShortVersionString", "1.3.0"},
      {"LSMinimumSystemVersion", "10.10"},
      {"NSHumanReadableCopyright", "Copyright © 2016 Corvane & Co. All rights reserved."},
      {"Retries", -2},
      {"Mask", 31},
      {"Ratio", 0.25},
      {"Installed", Date{1425990645}},
      {"Icon", Data{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}},
      {"Script", "if a < b && c"},
      {"Spaces", "   "},
      {"Empty", ""},
      {"Features", Value::List({true, false, Value::Dict()})},
  });
  EXPECT_EQ(*value, expected);
  // Entities declared in the document are not expanded.
  EXPECT_EQ(Parse(std::string_view("<!DOCTYPE plist [<!ENTITY a \"expanded\">]><plist><string>&a;</string></plist>")),
            Value("&a;"));
  // A bare value without the plist element, as older writers produce.
  EXPECT_EQ(Parse(std::string_view("<array><integer>1</integer></array>")), Value::List({1}));
}

// Assembles a bplist00 file from object bytes written out by hand: the offset table and the
// trailer are computed, the objects are literal.
Data AssembleBinary(const std::vector<Data>& objects, uint64_t top = 0) {
  Data out = Bytes("bplist00");
  std::vector<uint64_t> offsets;
  for (const Data& object : objects) {
    offsets.push_back(out.size());
    out.insert(out.end(), object.begin(), object.end());
  }
  const uint64_t table = out.size();
  for (uint64_t offset : offsets) {
    // Only the low 16 bits of each offset are written, matching the offset size of 2 set below.
    out.push_back(static_cast<uint8_t>(offset >> 8));
    out.push_back(static_cast<uint8_t>(offset));
  }
  Data trailer(32, 0);
  trailer[6] = 2;  // offset size
  trailer[7] = 1;  // reference size
  for (int i = 0; i < 8; ++i) {
    trailer[8 + i] = static_cast<uint8_t>(objects.size() >> (56 - 8 * i));
    trailer[16 + i] = static_cast<uint8_t>(top >> (56 - 8 * i));
    trailer[24 + i] = static_cast<uint8_t>(table >> (56 - 8 * i));
  }
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

TEST(PropertyListTest, ReadsAHandWrittenBinaryPropertyList) {
  // Objects are numbered by position, each one-byte reference is such a number, and the top object
  // defaults to index 0.
  const Data file = AssembleBinary({
      /* 0 */ {0xD6, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},  // dictionary of six entries
      /* 1 */ {0x51, 'a'},
      /* 2 */ {0x51, 'b'},
      /* 3 */ {0x51, 'd'},
      /* 4 */ {0x51, 'n'},
      /* 5 */ {0x51, 'u'},
      /* 6 */ {0x52, 'z', 'z'},
      /* 7 */ {0x11, 0x01, 0x00},                                // 256, two bytes
      /* 8 */ {0xA3, 13, 14, 15},                                // [true, "hé🎉", data]
      /* 9 */ {0x33, 0x41, 0xBC, 0x35, 0xF9, 0, 0, 0, 0},        // date: 2016-01-01 00:00:00 +0000
      /* 10 */ {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB},  // -5
      /* 11 */ {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // 2^64-1
      /* 12 */ {0x23, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0},            // 1.5
      /* 13 */ {0x09},
      /* 14 */ {0x64, 0x00, 'h', 0x00, 0xE9, 0xD8, 0x3C, 0xDF, 0x89},
      /* 15 */ {0x4F, 0x10, 0x10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},  // 16 bytes
  });
  HVError error;
  auto value = Parse(file, &error);
  ASSERT_TRUE(value) << Describe(error);
  Data sixteen(16);
  for (size_t i = 0; i < 16; ++i) sixteen[i] = static_cast<uint8_t>(i);
  // 2^64-1 does not fit int64 and comes back as a real; the date object comes back as Unix seconds
  // 1451606400.
  EXPECT_EQ(*value, Value::Dict({{"a", 256},
                                 {"b", Value::List({true, "hé🎉", sixteen})},
                                 {"d", Date{1451606400}},
                                 {"n", -5},
                                 {"u", 18446744073709551615.0},
                                 {"zz", 1.5}}));
}

// libplist is an independent implementation: what we write it must read, and the reverse.
TEST(PropertyListTest, AgreesWithAnIndependentImplementation) {
  // Our output is read by libplist, libplist writes it back out as binary, and our reader must
  // recover the sample, so each side's writer is checked against the other side's reader.
  for (Format format : {Format::XML, Format::Binary}) {
    SCOPED_TRACE(format == Format::XML ? "xml" : "binary");
    auto ours = Serialize(Sample(), format);
    ASSERT_TRUE(ours);
    plist_t node = nullptr;
    if (format == Format::XML) {
      plist_from_xml(reinterpret_cast<const char*>(ours->data()), static_cast<uint32_t>(ours->size()), &node);
    } else {
      plist_from_bin(reinterpret_cast<const char*>(ours->data()), static_cast<uint32_t>(ours->size()), &node);
    }
    ASSERT_NE(node, nullptr);
    char* theirs = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &theirs, &length);
    plist_free(node);
    ASSERT_NE(theirs, nullptr);
    auto back = Parse(std::string_view(theirs, length));
    // The libplist buffer is freed only after Parse has built its own Value from it.
    plist_to_bin_free(theirs);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, Sample());
  }
}

TEST(PropertyListTest, MalformedInputFailsWithAFormatError) {
  // XML cases cover unclosed or empty roots, two top-level values, keys without values and values
  // without keys, stray text, integers outside int64, impossible dates including 29 February of a
  // non-leap year, a date without its Z, bad base64 and trailing content; binary cases cover a
  // bare header, another version and a zeroed trailer.
  const std::string cases[] = {
      "",
      "garbage",
      "<plist version=\"1.0\">",
      "<plist version=\"1.0\"></plist>",
      "<plist><string>a</string><string>b</string></plist>",
      "<plist><dict><key>a</key></dict></plist>",
      "<plist><dict><string>no key</string></dict></plist>",
      "<plist><dict><key>a</key><key>b</key></dict></plist>",
      "<plist><array>text<true/></array></plist>",
      "<plist><integer>12abc</integer></plist>",
      "<plist><integer></integer></plist>",
      "<plist><integer>99999999999999999999</integer></plist>",
      "<plist><integer>-9223372036854775809</integer></plist>",
      "<plist><real>1.5x</real></plist>",
      "<plist><date>garbage</date></plist>",
      "<plist><date>2015-13-45T99:99:99Z</date></plist>",
      "<plist><date>2015-02-29T00:00:00Z</date></plist>",
      "<plist><date>2015-03-10T12:30:45</date></plist>",
      "<plist><data>not base64!</data></plist>",
      "<plist><true>x</true></plist>",
      "<plist><string><b>bold</b></string></plist>",
      "<plist><unknown/></plist>",
      "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaa\">]><plist><string>&a;&a;</string></plist>x<",
      "bplist00",
      "bplist01" + std::string(40, '\0'),
      "bplist00" + std::string(40, '\0'),
  };
  for (const std::string& input : cases) {
    SCOPED_TRACE(input);
    HVError error;
    EXPECT_FALSE(Parse(input, &error));
    EXPECT_TRUE(error.is(kHVCocoaErrorDomain, 3840)) << Describe(error);
    // Whatever the cause, callers see the one fixed description.
    EXPECT_EQ(error.localizedDescription(), "The data couldn’t be read because it isn’t in the correct format.");
  }
}

TEST(PropertyListTest, BrokenBinaryStructuresFail) {
  // Each file has a valid trailer and offset table, so the failure must come from the one defect
  // named beside it.
  const std::vector<Data> cases = {
      AssembleBinary({{0xA1, 0}}),                       // an array that holds itself
      AssembleBinary({{0xA1, 1}, {0xA1, 0}}),            // a longer cycle
      AssembleBinary({{0xA1, 7}}),                       // reference past the objects
      AssembleBinary({{0xD1, 1, 2}, {0x10, 1}, {0x09}}), // dictionary key that is not a string
      AssembleBinary({{0x5F, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}),  // huge length
      AssembleBinary({{0xAF, 0x13, 0x10, 0, 0, 0, 0, 0, 0, 0}}),  // 2^60 elements claimed
      AssembleBinary({{0x4A, 1, 2}}),                    // data shorter than its length
      AssembleBinary({{0x15, 1}}),                       // integer of 32 bytes
      AssembleBinary({{0x14, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),  // beyond 64 bits
      AssembleBinary({{0x33, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0}}),  // NaN date
      AssembleBinary({{0x22, 0}}),                       // truncated float
      AssembleBinary({{0x70}}),                          // unknown marker
      AssembleBinary({{0x09}}, 1),                       // top object out of range
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    HVError error;
    EXPECT_FALSE(Parse(cases[i], &error));
    EXPECT_TRUE(error.is(kHVCocoaErrorDomain, 3840));
  }
  // Bad trailers: sizes of zero or above eight, an offset table outside the file.
  Data good = AssembleBinary({{0x09}});
  ASSERT_EQ(Parse(good), Value(true));
  // Pairs of trailer index and new value: 6 and 7 are the offset and reference sizes, set to 0 or
  // 9; byte 31, the low byte of the table position, set to 0xF0 points at 240 in a 43-byte file;
  // byte 15, the low byte of the object count, set to 0 leaves no objects.
  for (auto [index, byte] : std::vector<std::pair<size_t, uint8_t>>{{6, 0}, {6, 9}, {7, 0}, {7, 9}, {31, 0xF0}, {15, 0}}) {
    Data broken = good;
    // size() - 32 + index addresses the trailer, which is the last 32 bytes.
    broken[broken.size() - 32 + index] = byte;
    EXPECT_FALSE(Parse(broken)) << index << "=" << int(byte);
  }
}

TEST(PropertyListTest, TruncatedAndCorruptedInputNeverCrashes) {
  for (Format format : {Format::XML, Format::Binary}) {
    auto bytes = Serialize(Sample(), format);
    ASSERT_TRUE(bytes);
    // Every prefix fails cleanly (or, for XML, may not: only no crash is asked).
    for (size_t length = 0; length < bytes->size(); ++length) {
      auto value = Parse(std::span<const uint8_t>(bytes->data(), length));
      if (format == Format::Binary) {
        EXPECT_FALSE(value) << length;
      }
    }
    // Each byte replaced by a few values: any result but a crash or a sanitizer report.
    for (size_t i = 0; i < bytes->size(); ++i) {
      // 0x00, 0xFF, 0x7F and the original byte with bit 4 flipped; the result is discarded.
      for (uint8_t replacement : {uint8_t{0x00}, uint8_t{0xFF}, uint8_t{0x7F}, static_cast<uint8_t>((*bytes)[i] ^ 0x10)}) {
        Data corrupted = *bytes;
        corrupted[i] = replacement;
        (void)Parse(corrupted);
      }
    }
  }
}

// depth nested arrays inside a plist root; depth 0 gives an empty root.
std::string DeepXML(int depth) {
  std::string text = "<plist version=\"1.0\">";
  for (int i = 0; i < depth; ++i) text += "<array>";
  for (int i = 0; i < depth; ++i) text += "</array>";
  return text + "</plist>";
}

// A chain of one-element arrays, each referring to the next index, ending in an empty array;
// offsets take eight bytes and references four, and the top index bytes stay zero so object 0 is
// the root.
Data DeepBinary(int depth) {
  // References of four bytes are needed past 255 objects, so the file is built here directly.
  Data out = Bytes("bplist00");
  std::vector<uint64_t> offsets;
  for (int i = 0; i < depth; ++i) {
    offsets.push_back(out.size());
    if (i + 1 < depth) {
      out.push_back(0xA1);
      const uint32_t next = static_cast<uint32_t>(i + 1);
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(next >> shift));
    } else {
      out.push_back(0xA0);
    }
  }
  const uint64_t table = out.size();
  for (uint64_t offset : offsets) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(offset >> shift));
  }
  Data trailer(32, 0);
  trailer[6] = 8;
  trailer[7] = 4;
  for (int i = 0; i < 8; ++i) {
    trailer[8 + i] = static_cast<uint8_t>(static_cast<uint64_t>(depth) >> (56 - 8 * i));
    trailer[24 + i] = static_cast<uint8_t>(table >> (56 - 8 * i));
  }
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

TEST(PropertyListTest, DeepNestingIsRefusedNotRecursedInto) {
  // 512 levels are fine; far deeper input fails without exhausting the stack.
  EXPECT_TRUE(Parse(DeepXML(512)));
  EXPECT_TRUE(Parse(DeepBinary(512)));
  // 514 is just past the limit and 200000 far past it; both readers must fail with the depth
  // message.
  for (int depth : {514, 200000}) {
    SCOPED_TRACE(depth);
    HVError error;
    EXPECT_FALSE(Parse(DeepXML(depth), &error));
    EXPECT_NE(Describe(error).find("nested too deeply"), std::string::npos) << Describe(error);
    EXPECT_FALSE(Parse(DeepBinary(depth), &error));
    EXPECT_NE(Describe(error).find("nested too deeply"), std::string::npos) << Describe(error);
  }
  Value deep = Value::List();
  // 600 nested lists built in memory exceed the 512-level limit, so both writers must refuse.
  for (int i = 0; i < 600; ++i) deep = Value(Array{deep});
  EXPECT_FALSE(Serialize(deep, Format::XML));
  EXPECT_FALSE(Serialize(deep, Format::Binary));
}

TEST(PropertyListTest, SharedReferencesCannotExpandWithoutBound) {
  // Each array refers twice to the next: 2^60 leaves from a few hundred bytes.
  std::vector<Data> objects;
  // Objects 0 to 59 each hold two references to the next and object 60 is a leaf: only 61 objects,
  // yet full expansion would give 2^60 leaves, so the reader must stop with "too many objects".
  for (uint8_t i = 0; i < 60; ++i) objects.push_back({0xA2, static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i + 1)});
  objects.push_back({0x09});
  HVError error;
  EXPECT_FALSE(Parse(AssembleBinary(objects), &error));
  EXPECT_NE(Describe(error).find("too many objects"), std::string::npos) << Describe(error);

  // A small file that repeats one large data object many times.
  std::vector<Data> repeat;
  // 4096 one-byte references to object 1, a 1 MiB blob: about 1 MiB on disk but 4096 × 1 MiB = 4
  // GiB once expanded, which must fail with "too much data".
  Data arrayObject = {0xAF, 0x11, 0x10, 0x00};  // 4096 references
  arrayObject.insert(arrayObject.end(), 4096, 1);
  repeat.push_back(arrayObject);
  Data blob = {0x4F, 0x12, 0x00, 0x10, 0x00, 0x00};  // 1 MiB
  blob.resize(blob.size() + (1u << 20), 0xAB);
  repeat.push_back(blob);
  EXPECT_FALSE(Parse(AssembleBinary(repeat), &error));
  EXPECT_NE(Describe(error).find("too much data"), std::string::npos) << Describe(error);

  // Legitimate sharing (uniqued strings) still reads.
  std::vector<Data> keys = {{0xA4, 1, 1, 1, 1}, {0x53, 'k', 'e', 'y'}};
  // Four references to one string are bounded sharing, so the limits must not reject ordinary
  // uniqued strings.
  EXPECT_EQ(Parse(AssembleBinary(keys)), Value::List({"key", "key", "key", "key"}));
}

TEST(PropertyListTest, ValuesAPropertyListCannotHoldFailToSerialise) {
  struct Case {
    Value value;
    bool xml;
    bool binary;
  };
  // Null and invalid UTF-8, in a value or a key, fit neither format; NUL, a control character and
  // a date 1e20 seconds out fit only binary; a NaN date fits neither; a NaN real fits both.
  const Case cases[] = {
      {Value(), false, false},
      {Value::Dict({{"a", Value()}}), false, false},
      {Value(std::string("\xff\xfe broken utf-8")), false, false},
      {Value::Dict({{std::string("\xc3"), 1}}), false, false},
      {Value(std::string("nul\0", 4)), false, true},
      {Value("bell \x07"), false, true},
      {Value(Date{1e20}), false, true},
      {Value(Date{NAN}), false, false},
      {Value(NAN), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.value));
    HVError error;
    EXPECT_EQ(Serialize(c.value, Format::XML, &error).has_value(), c.xml);
    // Only XML failures check the error; the binary call reuses the same error object.
    if (!c.xml) {
      EXPECT_TRUE(error.is(kHVCocoaErrorDomain, 3851));
    }
    EXPECT_EQ(Serialize(c.value, Format::Binary, &error).has_value(), c.binary);
  }
  // Infinite and NaN reals are spelled as the platform spells them.
  auto text = Serialize(Value::List({INFINITY, -INFINITY}), Format::XML);
  ASSERT_TRUE(text);
  // Infinity is written as +infinity (and -infinity) and reads back as the same reals.
  EXPECT_NE(Text(*text).find("<real>+infinity</real>"), std::string::npos);
  EXPECT_EQ(Parse(*text), Value::List({INFINITY, -INFINITY}));
}

class PropertyListFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, giving each test its own directory, removed with its
    // contents in TearDown.
    char name[] = "/tmp/corvane-plist-test.XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(PropertyListFileTest, WritesAtomicallyAndReadsBack) {
  const std::string path = dir_ + "/Version.plist";
  const Value value = Value::Dict({{"com.corvane.agent-version", "1.3.0.25"}, {"com.corvane.update-timestamp", 1700000000}});
  HVError error;
  ASSERT_TRUE(WriteFile(path, value, &error, Format::XML, 0600)) << Describe(error);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Masking with 0777 compares only permission bits, so the 0600 argument must reach the written
  // file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(path), value);

  // Rewriting in binary replaces the XML file, this time with the default mode.
  ASSERT_TRUE(WriteFile(path, value, &error, Format::Binary));
  EXPECT_EQ(fs::ReadTextFile(path)->substr(0, 8), "bplist00");
  EXPECT_EQ(ReadFile(path), value);

  // A value that cannot be written leaves the file as it was.
  EXPECT_FALSE(WriteFile(path, Value::Dict({{"x", Value()}}), &error));
  EXPECT_EQ(ReadFile(path), value);
}

TEST_F(PropertyListFileTest, ReadErrorsSayWhatWentWrong) {
  HVError error;
  EXPECT_FALSE(ReadFile(dir_ + "/missing.plist", &error));
  // A missing file reports the file layer's POSIX error, not a format error.
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, ENOENT));

  ASSERT_TRUE(fs::WriteFileAtomically(dir_ + "/bad.plist", std::string_view("<plist><dict>"), 0644));
  EXPECT_FALSE(ReadFile(dir_ + "/bad.plist", &error));
  EXPECT_TRUE(error.is(kHVCocoaErrorDomain, 3840));
  // Format errors from ReadFile carry the path under kHVFilePathErrorKey.
  EXPECT_EQ(error.userInfo().at(std::string(kHVFilePathErrorKey)), Value(dir_ + "/bad.plist"));
}

}  // namespace
}  // namespace cv::plist
