/*
 * Exercises the start-up steps against a temporary root: the ownership and mode test, the one-shot
 * bootstrap token, the folder, link and version-record steps, and the network wait with a stubbed
 * route table. Logging is turned off in SetUp and set back to error level in TearDown. Tests that
 * set file owners skip unless they run as root.
 */
#include "agent/startup_steps.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "foundation/log.h"
#include "platform/fs/files.h"
#include "platform/serialization/property_list.h"
#include "platform/system/reachability.h"
#include "platform/testing/temporary_root.h"

namespace {

// A temporary root for one test, with CORVANE_ROOT pointing at it.
class StartupStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cv::fs::CreateDirectories(root_ + "/tmp"));
    HVLogSetThreshold(HVLogLevelOff);
  }
  void TearDown() override { HVLogSetThreshold(HVLogLevelError); }
  // Writes with mode 0600 first, then applies the requested mode and owner; lchown changes the
  // file itself rather than a link target, and the group is always 0.
  std::string Write(const std::string& relative, std::string_view text, mode_t mode, uid_t owner = 0) {
    std::string path = root_ + relative;
    EXPECT_TRUE(cv::fs::WriteFileAtomically(path, text, 0600));
    ::chmod(path.c_str(), mode);
    EXPECT_EQ(::lchown(path.c_str(), owner, 0), 0);
    return path;
  }
  static uid_t Nobody() { return ::getpwnam("nobody")->pw_uid; }

  cv::testing::TemporaryRoot temporaryRoot_{"cv-startup"};
  const std::string root_ = temporaryRoot_.path();
};

// Case e has the safe mode 0644 but another owner, so only the owner check rejects it; f shows
// that a read-only file passes, since it has no group or other write bit.
TEST_F(StartupStepsTest, SecureAttributesNeedRootOwnerAndNoGroupOrOtherWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set owners";
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool expected;
  } cases[] = {
      {"/tmp/a", 0644, 0, true},    {"/tmp/b", 0600, 0, true},       {"/tmp/c", 0664, 0, false},
      {"/tmp/d", 0646, 0, false},   {"/tmp/e", 0644, Nobody(), false}, {"/tmp/f", 0444, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileHasSecureAttributes(Write(c.name, "x", c.mode, c.owner)), c.expected) << c.name;
  }
  EXPECT_FALSE(FileHasSecureAttributes(root_ + "/tmp/missing"));
}

TEST_F(StartupStepsTest, BootstrapTokenIsReadOnceTrimmedAndDeleted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set owners";
  // The second call finds no file, so the same token cannot be read twice.
  const std::string path = Write("/tmp/com.agent.bootstrap", "\n\nTOKEN-123\r\n", 0644);
  EXPECT_EQ(GetBootstrapToken(), "TOKEN-123");
  EXPECT_FALSE(cv::fs::Exists(path));
  EXPECT_EQ(GetBootstrapToken(), std::nullopt);
}

// A rejected file is neither read nor deleted: first one owned by another user, then a root file
// with mode 0666, whose group and other write bits fail the test.
TEST_F(StartupStepsTest, BootstrapTokenOfAnotherOwnerIsIgnoredAndKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set owners";
  const std::string path = Write("/tmp/com.agent.bootstrap", "TOKEN", 0644, Nobody());
  EXPECT_EQ(GetBootstrapToken(), std::nullopt);
  EXPECT_TRUE(cv::fs::Exists(path));
  const std::string writable = Write("/tmp/com.agent.bootstrap", "TOKEN", 0666);
  EXPECT_EQ(GetBootstrapToken(), std::nullopt);
  EXPECT_TRUE(cv::fs::Exists(writable));
}

TEST_F(StartupStepsTest, FoldersAliasAndVersionRecord) {
  ASSERT_TRUE(cv::fs::CreateDirectories(root_ + "/private/var/db"));
  RemoveLegacyFiles();
  EXPECT_EQ(std::filesystem::read_symlink(root_ + "/private/var/db/.BedrockInstalled").string(),
            root_ + "/Library/Corvane/Hub/Agent/.BedrockInstalled");
  RemoveLegacyFiles();  // an existing link is left alone

  SetupApplicationsFoldersAndShortcuts();
  // The second run must replace the existing alias link, which a plain symlink call would refuse.
  SetupApplicationsFoldersAndShortcuts();  // a second start replaces the alias
  for (const char* folder : {"/Library/Corvane/Hub/Modules", "/Library/Application Support/Corvane/agent"}) {
    EXPECT_TRUE(cv::fs::IsDirectory(root_ + folder)) << folder;
  }
  const std::string company = root_ + "/Applications/Vireoshield";
  EXPECT_EQ(std::filesystem::read_symlink(company + "/Vireoshield for Mac アンインストーラー").string(),
            root_ + "/Library/Corvane/Hub/Agent/CorvaneUninstaller.app");
  auto icon = cv::fs::ReadTextFile(company + "/.directory");
  ASSERT_TRUE(icon);
  EXPECT_NE(icon->find("Icon=" + root_ + "/Library/Corvane/Hub/Agent/FolderIcon.icns"), std::string::npos);

  const std::string version = root_ + "/Library/Application Support/Corvane/agent/Version.plist";
  // The prefilled record checks that an unrelated key survives while the version key is
  // overwritten and a fresh timestamp added.
  ASSERT_TRUE(cv::plist::WriteFile(version, cv::Value::Dict({{"other", "kept"}, {"com.corvane.agent-version", "0.1"}})));
  const int64_t before = std::time(nullptr);
  PerformInstallUpdateOperations();
  auto record = cv::plist::ReadFile(version);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->find("other")->stringValue(), "kept");
  EXPECT_NE(record->find("com.corvane.agent-version")->stringValue(), "0.1");
  EXPECT_GE(record->find("com.corvane.update-timestamp")->integerValue(), before);
}

TEST_F(StartupStepsTest, NetworkWaitGoesOnWhenARouteAppears) {
  std::atomic<int> reads{0};
  cv::system::SetRouteTableSource([&] {
    cv::system::RouteTables tables;
    tables.ipv6 = "";
    tables.ipv4 = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    // No default route for the first rounds, then one appears.
    if (++reads > 3) *tables.ipv4 += "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    return tables;
  });
  WaitUntilNetworkIsReachable(0.01);
  EXPECT_EQ(reads.load(), 4);
  // Clears the stub before the lambda's captured reads counter goes out of scope.
  cv::system::SetRouteTableSource({});
}

}  // namespace
