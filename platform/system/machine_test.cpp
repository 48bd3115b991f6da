/*
 * Tests machine.h in two ways: the pure mappings CanonicalUUID and OSVersionFrom against fixed
 * tables of inputs, and the live readers only for shape and sanity, since their values differ from
 * host to host.
 */
#include "platform/system/machine.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <set>

namespace cv::system {
namespace {

// The pattern is anchored and accepts upper-case hex only, so it checks the letter case as well as
// the 8-4-4-4-12 layout.
const std::regex kCanonicalUUID("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");

TEST(MachineTest, CanonicalUUID) {
  struct Case {
    const char* input;
    const char* expected;  // nullptr: rejected
  } cases[] = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
      {"4c4c4544-0053-3510-8052-b4c04f4e3332", "4C4C4544-0053-3510-8052-B4C04F4E3332"},
      {"00000000000000000000000000000000", nullptr},
      {"3d1219c7c4c5404aaa1f6d2a48adfd", nullptr},
      {"3d1219c7c4c5404aaa1f6d2a48adfda4ff", nullptr},
      {"3d1219c7c4c5404aaa1f6d2a48adfdzz", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto uuid = CanonicalUUID(c.input);
    if (c.expected) {
      EXPECT_EQ(uuid, std::optional<std::string>(c.expected)) << c.input;
    } else {
      EXPECT_FALSE(uuid.has_value()) << c.input;
    }
  }
}

TEST(MachineTest, PlatformUUIDIsCanonical) {
  auto uuid = PlatformUUID();
  ASSERT_TRUE(uuid.has_value()) << "neither DMI nor /etc/machine-id gave an id";
  EXPECT_TRUE(std::regex_match(*uuid, kCanonicalUUID)) << *uuid;
  // A second call must return the same id, because both sources are fixed files.
  EXPECT_EQ(PlatformUUID(), uuid);  // stable
}

// Characters 14 and 19 are the version and variant positions. With 122 random bits per id, 64
// draws are expected to be all distinct.
TEST(MachineTest, RandomUUIDsAreVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string uuid = NewRandomUUID();
    ASSERT_TRUE(std::regex_match(uuid, kCanonicalUUID)) << uuid;
    EXPECT_EQ(uuid[14], '4');
    EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos) << uuid;
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(MachineTest, OSVersionMapping) {
  struct Case {
    const char* osRelease;
    const char* kernel;
    int major, minor, bugfix;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "6.1.0-18-amd64", 12, 0, 0},
      {"VERSION_ID=\"22.04\"\nID=ubuntu\n", "5.15.0-91-generic", 22, 4, 0},
      {"ID=alpine\nVERSION_ID=3.19.1\n", "6.6.7-0-lts", 3, 19, 1},
      {"ID=debian\nPRETTY_NAME=\"Debian GNU/Linux trixie/sid\"\n", "6.18.44-fc-v1607", 6, 18, 44},
      {"VERSION_ID=\"rolling\"\n", "6.7.arch1-1", 6, 7, 0},
      {"", "garbage", 0, 0, 0},
  };
  for (const auto& c : cases) {
    OSVersion version = OSVersionFrom(c.osRelease, c.kernel);
    EXPECT_EQ(version.major, c.major) << c.osRelease;
    EXPECT_EQ(version.minor, c.minor) << c.osRelease;
    EXPECT_EQ(version.bugfix, c.bugfix) << c.osRelease;
    EXPECT_EQ(version.build, c.kernel);
  }
}

TEST(MachineTest, LiveFactsAreSane) {
  auto boot = BootTime();
  // The boot time must be positive, as BootTime requires, and must not lie in the future.
  ASSERT_TRUE(boot.has_value());
  EXPECT_GT(*boot, 946684800);  // after 2000
  EXPECT_LE(*boot, static_cast<int64_t>(std::time(nullptr)));

  EXPECT_FALSE(Machine().empty());
  EXPECT_FALSE(HardwareModel().empty());
  EXPECT_FALSE(SystemVersion().build.empty());

  // Either letter case is accepted, since the addresses are returned as the kernel writes them.
  const std::regex mac("^[0-9a-fA-F]{2}(:[0-9a-fA-F]{2}){5}$");
  for (const auto& address : EthernetAddresses()) {
    EXPECT_TRUE(std::regex_match(address, mac)) << address;
    EXPECT_NE(address, "00:00:00:00:00:00");
  }
}

}  // namespace
}  // namespace cv::system
