/*
 * Exercises gzip round trips, compression levels, pass-through, and failure on damaged or
 * oversized input, the MD5 digest, and writeToFile's handling of permissions, symbolic links and
 * serialization failure.
 */
#include "foundation/data_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "foundation/dictionary_utils.h"
#include "platform/fs/files.h"
#include "platform/serialization/property_list.h"

namespace {

// A fixed seed makes each random input identical on every run, so a failing size can be
// reproduced.
cv::Data RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  cv::Data data(size);
  for (auto& byte : data) byte = static_cast<uint8_t>(generator());
  return data;
}

cv::Data Text(std::string_view text) { return cv::Data(text.begin(), text.end()); }

TEST(Gzip, RoundTripsAcrossBufferGrowth) {
  // Sizes around the 16 KiB output step, incompressible data that forces the output to grow, and a
  // highly compressible input whose inflated size is many times the "twice the input" start.
  std::vector<cv::Data> inputs = {Text("a"), RandomBytes(16383, 1), RandomBytes(16384, 2),
                                  RandomBytes(100000, 3), cv::Data(1 << 20, 0x41)};
  for (const cv::Data& input : inputs) {
    auto packed = hv::gzippedData(input);
    ASSERT_TRUE(packed);
    EXPECT_TRUE(hv::isGzippedData(*packed));
    auto unpacked = hv::gunzippedData(*packed);
    ASSERT_TRUE(unpacked) << input.size();
    EXPECT_EQ(*unpacked, input) << input.size();
  }
}

TEST(Gzip, LevelsAndPassThrough) {
  cv::Data input(50000, 'x');
  auto stored = hv::gzippedDataWithCompressionLevel(input, 0);
  auto best = hv::gzippedDataWithCompressionLevel(input, 1);
  ASSERT_TRUE(stored && best);
  // Level 0 stores the input without compressing it, so the gzip framing makes the result larger
  // than the input.
  EXPECT_GT(stored->size(), input.size());  // level 0 stores
  EXPECT_LT(best->size(), 1000u);
  // A level above 1 scales past zlib's 9: the compressor refuses to start.
  EXPECT_FALSE(hv::gzippedDataWithCompressionLevel(input, 2));

  // Empty input, input that is already gzip, and input that is not gzip at all all come back byte
  // for byte.
  EXPECT_EQ(*hv::gzippedData({}), cv::Data{});
  EXPECT_EQ(*hv::gzippedData(*best), *best);  // already gzip
  EXPECT_EQ(*hv::gunzippedData({}), cv::Data{});
  EXPECT_EQ(*hv::gunzippedData(Text("plain text")), Text("plain text"));
}

TEST(Gunzip, CorruptOrTruncatedInputGivesNothing) {
  auto packed = *hv::gzippedData(RandomBytes(5000, 4));
  cv::Data truncated(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
  cv::Data flipped = packed;
  flipped[packed.size() / 2] ^= 0xff;
  cv::Data badCrc = packed;
  // size() - 6 falls within the four CRC-32 bytes of the eight-byte gzip trailer, so the
  // compressed data stays intact but the integrity check fails.
  badCrc[packed.size() - 6] ^= 0x01;
  // Two magic bytes alone end before any header is complete, so inflate cannot finish the stream.
  cv::Data magicOnly = {0x1f, 0x8b};
  cv::Data garbage = {0x1f, 0x8b, 0x08, 0x00, 0xde, 0xad, 0xbe, 0xef, 0x00, 0x03, 0x01, 0x02, 0x03};
  for (const cv::Data& input : {truncated, flipped, badCrc, magicOnly, garbage}) {
    EXPECT_FALSE(hv::gunzippedData(input)) << input.size();
  }
}

TEST(Gunzip, OutputBoundIsEnforced) {
  // One MiB of zeros inflates past a 4096-byte cap, so that call fails, while a cap of exactly 1
  // << 20 bytes is enough.
  auto packed = *hv::gzippedData(cv::Data(1 << 20, 0));
  EXPECT_FALSE(hv::gunzippedData(packed, 4096));
  EXPECT_TRUE(hv::gunzippedData(packed, 1 << 20));
}

TEST(Gzip, MagicDetectionAndMd5) {
  EXPECT_FALSE(hv::isGzippedData({0x1f}));
  EXPECT_FALSE(hv::isGzippedData({0x8b, 0x1f}));
  EXPECT_TRUE(hv::isGzippedData({0x1f, 0x8b}));
  EXPECT_EQ(hv::md5(Text("abc")), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(DictionaryWrite, CreatesWithExactPermissionsBeforeWriting) {
  char pattern[] = "/tmp/cv-dict-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string folder = pattern;
  const std::string path = folder + "/secret.plist";
  // The file starts with content and mode 0666, which the following chmod sets again whatever
  // creation left, so the test shows writeToFile tightening permissions on an existing file.
  ASSERT_TRUE(cv::fs::WriteFileAtomically(path, std::string_view("old"), 0666));
  ::chmod(path.c_str(), 0666);

  cv::Dictionary dict{{"token", "abc"}, {"count", 3}};
  HVError error;
  ASSERT_TRUE(hv::writeToFile(dict, path, 0600, &error)) << Describe(error);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Masking with 07777 keeps only the permission and special bits, dropping the file-type bits of
  // st_mode.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(*cv::plist::ReadFile(path), cv::Value(dict));

  // A symbolic link in place of the file is replaced, never followed.
  std::filesystem::create_symlink(folder + "/elsewhere", folder + "/link.plist");
  // The link's target does not exist; if the write followed the link, that file would appear.
  EXPECT_TRUE(hv::writeToFile(dict, folder + "/link.plist", 0600));
  EXPECT_FALSE(std::filesystem::exists(folder + "/elsewhere"));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(folder + "/link.plist")));

  // A dictionary that cannot be a property list fails without touching the file.
  cv::Dictionary bad{{"nothing", cv::Value()}};
  // Serialization fails first, so the file still holds the dictionary written above.
  EXPECT_FALSE(hv::writeToFile(bad, path, 0600));
  EXPECT_EQ(*cv::plist::ReadFile(path), cv::Value(dict));
  std::filesystem::remove_all(folder);
}

}  // namespace
