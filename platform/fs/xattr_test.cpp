/*
 * Tests the attribute wrappers on a file in a fresh temporary folder, skipping the fixture when
 * /tmp refuses user attributes. The tests check binary round trips and the "user." storage name.
 * They also check the errno for bad names and missing items, and how symbolic links are treated.
 */
#include "platform/fs/xattr.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>

#include "platform/fs/files.h"

namespace cv::fs::xattr {
namespace {

class XattrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/cv-xattr-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    file_ = folder_ + "/item";
    ASSERT_TRUE(WriteFileAtomically(file_, std::string_view("content")));
    HVError probe;
    // A throwaway attribute detects ENOTSUP; it is removed again so List later sees only the names
    // each test sets.
    if (!Set(file_, "probe", std::string_view("1"), &probe) && probe.code() == ENOTSUP) {
      GTEST_SKIP() << "the file system under /tmp refuses user extended attributes";
    }
    ASSERT_TRUE(Remove(file_, "probe"));
  }
  void TearDown() override { RemoveTree(folder_); }
  std::string folder_;
  std::string file_;
};

TEST_F(XattrTest, RoundTripUnderTheUserNamespace) {
  // Embedded and trailing zero bytes show that values travel as byte spans, not C strings.
  const std::vector<uint8_t> binary = {0, 1, 2, 0xff, 0};
  ASSERT_TRUE(Set(file_, "com.corvane.binary", binary));
  ASSERT_TRUE(Set(file_, "com.apple.FinderInfo", std::string_view("icon")));
  EXPECT_EQ(Get(file_, "com.corvane.binary"), binary);

  // Stored under "user.<name>", as other Linux tools see it.
  char raw[16];
  // The raw call with the prefixed name confirms the storage name; 4 is the length of "icon".
  ASSERT_EQ(::getxattr(file_.c_str(), "user.com.apple.FinderInfo", raw, sizeof raw), 4);
  EXPECT_EQ(std::string(raw, 4), "icon");

  auto names = List(file_);
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"com.apple.FinderInfo", "com.corvane.binary"}));

  // Replacing keeps one value; an empty value is a value.
  ASSERT_TRUE(Set(file_, "com.corvane.binary", std::string_view("")));
  // An empty value replaces the old one and reads back as an empty vector, not as a missing
  // attribute.
  EXPECT_EQ(Get(file_, "com.corvane.binary"), std::vector<uint8_t>());

  ASSERT_TRUE(Remove(file_, "com.corvane.binary"));
  HVError error;
  EXPECT_FALSE(Get(file_, "com.corvane.binary", &error).has_value());
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, kNoAttribute));
}

TEST_F(XattrTest, Errors) {
  // Each case pairs a call that must fail with its expected errno; the 300-character name exceeds
  // the kernel's name length limit, which the kernel reports as ERANGE.
  struct Case {
    std::function<bool(HVError*)> call;
    int code;
  } cases[] = {
      {[&](HVError* e) { return Get(file_, "absent", e).has_value(); }, kNoAttribute},
      {[&](HVError* e) { return Remove(file_, "absent", e); }, kNoAttribute},
      {[&](HVError* e) { return Set(file_, "", std::string_view("x"), e); }, EINVAL},
      {[&](HVError* e) { return Get(file_, std::string_view("a\0b", 3), e).has_value(); }, EINVAL},
      {[&](HVError* e) { return Set(folder_ + "/missing", "name", std::string_view("x"), e); }, ENOENT},
      {[&](HVError* e) { return List(folder_ + "/missing", e).has_value(); }, ENOENT},
      {[&](HVError* e) { return Set(file_, std::string(300, 'n'), std::string_view("x"), e); }, ERANGE},
  };
  for (size_t index = 0; index < std::size(cases); ++index) {
    HVError error;
    EXPECT_FALSE(cases[index].call(&error)) << index;
    EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, cases[index].code)) << index << ": " << Describe(error);
  }
}

TEST_F(XattrTest, LinksFollowedUnlessAskedNotTo) {
  std::string link = folder_ + "/link";
  ASSERT_EQ(::symlink(file_.c_str(), link.c_str()), 0);
  ASSERT_TRUE(Set(link, "via.link", std::string_view("v")));
  EXPECT_EQ(Get(file_, "via.link"), std::vector<uint8_t>{'v'});
  // Linux allows no user attributes on the link itself.
  HVError error;
  // Only the domain is checked, because the errno for a user attribute on a link itself comes from
  // the kernel.
  EXPECT_FALSE(Set(link, "on.link", std::string_view("v"), &error, FollowLinks::No));
  EXPECT_EQ(error.domain(), kHVPOSIXErrorDomain);
  // Listing the link itself finds no names, because none could be set on it.
  auto names = List(link, nullptr, FollowLinks::No);
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(names->empty());
}

}  // namespace
}  // namespace cv::fs::xattr
