/*
 * Tests RootPrefix and RootPath as CORVANE_ROOT is set, changed and unset. The fixture saves the
 * variable before each test and restores or unsets it afterwards, so values set inside a case do
 * not leak into later tests.
 */
#include "platform/core/root_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace cv {
namespace {

// Sets CORVANE_ROOT for one test and restores the previous value.
class RootPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // saved_ stays empty when the variable is unset, and TearDown reads that as a reason to unset
    // it again.
    if (const char* value = std::getenv("CORVANE_ROOT")) saved_ = value;
  }
  void TearDown() override {
    if (saved_) {
      // The overwrite flag 1 replaces whatever value the test left behind.
      setenv("CORVANE_ROOT", saved_->c_str(), 1);
    } else {
      unsetenv("CORVANE_ROOT");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(RootPathTest, UnsetOrSlashRootIsTheRealRoot) {
  unsetenv("CORVANE_ROOT");
  EXPECT_EQ(RootPrefix(), "");
  EXPECT_EQ(RootPath("/Library/Corvane/Hub/Modules"), "/Library/Corvane/Hub/Modules");
  // "/" loses its only character to the trailing-slash trim and becomes an empty prefix, the same
  // as unset. An empty value behaves the same way.
  setenv("CORVANE_ROOT", "/", 1);
  EXPECT_EQ(RootPath("/tmp/com.agent.bootstrap"), "/tmp/com.agent.bootstrap");
  setenv("CORVANE_ROOT", "", 1);
  EXPECT_EQ(RootPath("/bin/launchctl"), "/bin/launchctl");
}

TEST_F(RootPathTest, AbsolutePathsMoveUnderTheRoot) {
  setenv("CORVANE_ROOT", "/tmp/test-root//", 1);  // trailing slashes do not double up
  EXPECT_EQ(RootPrefix(), "/tmp/test-root");
  EXPECT_EQ(RootPath("/Library/Preferences/com.corvane.agent.plist"),
            "/tmp/test-root/Library/Preferences/com.corvane.agent.plist");
  // The prefix is joined to "/" unchanged, so the result keeps its trailing slash.
  EXPECT_EQ(RootPath("/"), "/tmp/test-root/");
  // The value is read on every call.
  setenv("CORVANE_ROOT", "/other", 1);
  EXPECT_EQ(RootPath("/bin/launchctl"), "/other/bin/launchctl");
}

TEST_F(RootPathTest, RelativeAndEmptyPathsAreUnchanged) {
  setenv("CORVANE_ROOT", "/tmp/test-root", 1);
  EXPECT_EQ(RootPath("relative/file"), "relative/file");
  EXPECT_EQ(RootPath(""), "");
}

}  // namespace
}  // namespace cv
