/*
 * Table-driven tests for the string helpers: version comparison, placeholder filling, MD5 hex
 * text, random strings and sub-path checks. A fixture builds real folders and symbolic links under
 * a fresh /tmp folder to test path resolution.
 */
#include "foundation/string_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

namespace {

TEST(VersionCompare, FollowsNumericRuns) {
  // Each case gives the expected sign, and the reversed pairs show that the result flips with the
  // arguments.
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"1.3.0.25", "1.3.0.25", 0}, {"1.3.0.25", "1.3.0.3", 1}, {"1.3.0.3", "1.3.0.25", -1},
      {"1.10", "1.9", 1},          {"1.3", "1.3.0", -1},       {"1.3.0", "1.3", 1},
      {"2", "10", -1},             {"", "", 0},                {"", "1", -1},
      {"1.2a", "1.2b", -1},        {"1.2b", "1.2a", 1},        {"1.2", "1.2a", -1},
      {"A", "a", -1},  // literal, case-sensitive
      {"99999999999999999999999", "99999999999999999999998", 1},  // longer than any integer type
      {"1.02", "1.2", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hv::versionCompare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
  EXPECT_TRUE(hv::versionGreaterThan("1.10", "1.9"));
  EXPECT_TRUE(hv::versionLessThan("2", "10"));
  EXPECT_TRUE(hv::versionEqualTo("1.3.0.25", "1.3.0.25"));
  // Equal versions are not greater, because versionGreaterThan holds only for a result of exactly
  // 1.
  EXPECT_FALSE(hv::versionGreaterThan("1.3", "1.3"));
}

TEST(Placeholders, ReplacesEveryOccurrenceInDictionaryOrder) {
  struct Case {
    const char* text;
    cv::Dictionary placeholders;
    const char* expected;
  } cases[] = {
      {"Hello [name]", {{"name", "World"}}, "Hello World"},
      {"Hello [name]", {}, "Hello [name]"},
      {"[a][a] and [a]", {{"a", "x"}}, "xx and x"},
      {"[unknown] stays", {{"name", "World"}}, "[unknown] stays"},
      {"[NAME] is case-sensitive", {{"name", "x"}}, "[NAME] is case-sensitive"},
      {"number [n]", {{"n", 5}}, "number [n]"},  // non-string values are ignored
      // "a" comes before "b": a value holding [b] is replaced again by the later key.
      {"[a]", {{"a", "<[b]>"}, {"b", "B"}}, "<B>"},
      // ...but a later value holding an earlier key is not revisited.
      {"[b]", {{"a", "A"}, {"b", "[a]"}}, "[a]"},
      // The inserted value is not scanned for its own key again.
      {"[a]", {{"a", "[a][a]"}}, "[a][a]"},
  };
  for (const Case& c : cases) {
    // stringWithTemplate goes through replacePlaceholders, so these cases cover both.
    EXPECT_EQ(hv::stringWithTemplate(c.text, c.placeholders), c.expected) << c.text;
  }
  std::string text = "line";
  hv::appendNewline(text);
  EXPECT_EQ(text, "line\n");
}

TEST(Md5, LowerCaseHexOfUtf8Bytes) {
  EXPECT_EQ(hv::md5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hv::md5("user@example.com"), "b58996c504c5638798eb6b511e6f49af");
  // A non-ASCII input still gives 32 hex digits.
  EXPECT_EQ(hv::md5("ü").size(), 32u);
}

TEST(RandomString, UsesTheStoredAlphabet) {
  EXPECT_EQ(hv::randomStringWithLength(0), "");
  EXPECT_EQ(hv::kRandomStringAlphabet.size(), 62u);
  std::string text = hv::randomStringWithLength(4000);
  ASSERT_EQ(text.size(), 4000u);
  std::set<char> seen(text.begin(), text.end());
  // Every drawn character must come from the stored alphabet.
  for (char c : seen) EXPECT_NE(hv::kRandomStringAlphabet.find(c), std::string_view::npos);
  EXPECT_GT(seen.size(), 55u);  // 4000 draws over 62 letters miss one with negligible probability
}

TEST(SubPath, MatchesWholeComponentsOnly) {
  struct Case {
    const char* path;
    const char* parent;
    bool expected;
  } cases[] = {
      {"/a/b/c", "/a/b", true}, {"/a/b", "/a/b", true},    {"/a/bc", "/a/b", false},
      {"/a/b/c", "/a/b/", false}, {"/a", "/a/b", false},   {"/a/b", "", false},
      {"/x/a/b", "/a/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(hv::isSubPathOf(c.path, c.parent), c.expected) << c.path << " in " << c.parent;
}

class ResolveSymlinks : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/cv-resolve-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // canonical resolves /tmp itself if it is a link, so expectations built from root_ match
    // realpath's results.
    root_ = std::filesystem::canonical(pattern).string();
    std::filesystem::create_directories(root_ + "/real/inner");
    std::filesystem::create_directory_symlink(root_ + "/real", root_ + "/link");
    // A dangling link, since its target is never created.
    std::filesystem::create_symlink(root_ + "/nowhere", root_ + "/dangling");
  }
  // remove_all deletes the links themselves without following them.
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(ResolveSymlinks, ResolvesLinksAndStopsAtTheFirstMissingComponent) {
  EXPECT_EQ(hv::pathByResolvingSymlinksAndAliases(root_ + "/link/inner"), root_ + "/real/inner");
  // A missing last component gives the resolved parent.
  EXPECT_EQ(hv::pathByResolvingSymlinksAndAliases(root_ + "/link/missing"), root_ + "/real");
  // Resolution stops at "missing", so the deeper part is dropped too.
  EXPECT_EQ(hv::pathByResolvingSymlinksAndAliases(root_ + "/link/missing/deeper"), root_ + "/real");
  // A link to nowhere does not resolve.
  EXPECT_EQ(hv::pathByResolvingSymlinksAndAliases(root_ + "/dangling"), root_);
  // Standardisation: repeated slashes, "." and ".." are cleaned up first.
  EXPECT_EQ(hv::pathByResolvingSymlinksAndAliases(root_ + "//link/./inner/../inner/"), root_ + "/real/inner");
}

TEST_F(ResolveSymlinks, ExpandsTheTilde) {
  const char* saved = std::getenv("HOME");
  // HOME is saved and later restored, or unset again, so the change does not leak into other
  // tests.
  std::string previous = saved ? saved : "";
  ::setenv("HOME", (root_ + "/link").c_str(), 1);
  // "~" becomes the link folder, which then resolves to the real one.
  EXPECT_EQ(hv::pathByResolvingSymlinksAndAliases("~/inner"), root_ + "/real/inner");
  if (saved) ::setenv("HOME", previous.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace
