/*
 * Checks the system_info wrappers on the running machine for the shape of their output, and checks
 * the pure classifiers against tables of inputs. The reachability test installs a fake route-table
 * source whose content the test switches between no routes, one route and no tables at all. The
 * any-address flags follow that content, and the fake source is cleared at the end.
 */
#include "foundation/system_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <regex>

namespace {

// Anchored, upper-case-only 8-4-4-4-12 form, so lower-case hex digits or surrounding text fail the
// match.
const std::regex kCanonicalUUID("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");

TEST(SystemInfoTest, IdentifiersHaveThePlatformsForm) {
  auto platform = GetPlatformUUID();
  ASSERT_TRUE(platform.has_value());
  EXPECT_TRUE(std::regex_match(*platform, kCanonicalUUID)) << *platform;

  std::string first = NewUUIDString();
  EXPECT_TRUE(std::regex_match(first, kCanonicalUUID)) << first;
  // Two fresh UUIDs must differ, so a fixed or cached value fails here.
  EXPECT_NE(first, NewUUIDString());

  const std::regex mac("^[0-9A-F]{2}(:[0-9A-F]{2}){5}$");
  // A machine with no Ethernet-class interfaces yields an empty list, and the loop then checks
  // nothing.
  for (const auto& address : GetMACAddresses()) EXPECT_TRUE(std::regex_match(address, mac)) << address;
}

TEST(SystemInfoTest, SystemFacts) {
  EXPECT_TRUE(std::regex_match(GetSystemVersion(), std::regex("^[0-9]+\\.[0-9]+\\.[0-9]+$"))) << GetSystemVersion();
  EXPECT_TRUE(GetOSBuildVersion().has_value());
  EXPECT_TRUE(GetHardwareModel().has_value());
  EXPECT_TRUE(GetMachine().has_value());
  int64_t boot = GetBootTime();
  EXPECT_GT(boot, 0);
  // The boot time must be positive and not later than now.
  EXPECT_LE(boot, static_cast<int64_t>(std::time(nullptr)));
}

TEST(SystemInfoTest, DeviceTypeFromModel) {
  struct Case {
    const char* model;
    const char* type;
  } cases[] = {
      {"MacBookPro15,1", "laptop"}, {"MacBookAir8,2", "laptop"}, {"MacBook10,1", "laptop"},
      {"iMac19,1", "computer"},     {"Macmini8,1", "computer"},  {"MacPro7,1", "computer"},
      {"VMware7,1", "vm"},          {"Linux-x86_64", "vm"},      {"", "vm"},
      {"macbook", "vm"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceTypeForModel(c.model), c.type) << c.model;
  // Ties the live wrapper to the classifier with the same missing-model fallback.
  EXPECT_EQ(GetDeviceType(), DeviceTypeForModel(GetHardwareModel().value_or("")));
}

TEST(SystemInfoTest, ArchitectureFromMachine) {
  struct Case {
    const char* machine;
    std::optional<std::string> architecture;
  } cases[] = {
      {"x86_64", "x64"}, {"i386", "x86"},         {"i686", "x86"},         {"i786", std::nullopt},
      {"aarch64", std::nullopt}, {"arm64", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ArchitectureForMachine(c.machine), c.architecture) << c.machine;
}

TEST(SystemInfoTest, KextPathFollowsTheRoot) {
  ::setenv("CORVANE_ROOT", "/tmp/cv-kext-root", 1);
  EXPECT_EQ(BulwarkKextURL(), "/tmp/cv-kext-root/Library/Corvane/Hub/Agent/Bulwark.kext");
  ::unsetenv("CORVANE_ROOT");
  // Without the override, the result is the unprefixed absolute path.
  EXPECT_EQ(BulwarkKextURL(), "/Library/Corvane/Hub/Agent/Bulwark.kext");
}

TEST(SystemInfoTest, ReachabilityForTheNetworkWait) {
  using namespace cv::system;
  struct Case {
    uint32_t flags;
    bool reachable;
  } cases[] = {
      {0, false},
      {kReachabilityReachable, true},
      {kReachabilityReachable | kReachabilityIsDirect, true},
      {kReachabilityReachable | kReachabilityConnectionRequired, false},
      {kReachabilityConnectionRequired, false},
      {kReachabilityReachable | kReachabilityTransientConnection | kReachabilityConnectionOnTraffic, true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNetworkReachable(c.flags), c.reachable) << c.flags;

  // The source lambda captures routed by reference, so flipping it changes what the next
  // GetNetworkReachabilityFlags call reads.
  bool routed = false;
  SetRouteTableSource([&routed] {
    RouteTables tables;
    // The header-only table has no routes, so flags are readable but not reachable. Adding the
    // eth0 row makes the flags exactly Reachable.
    tables.ipv4 = std::string("Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n") +
                  (routed ? "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n" : "");
    return tables;
  });
  auto flags = GetNetworkReachabilityFlags();
  ASSERT_TRUE(flags.has_value());
  EXPECT_FALSE(IsNetworkReachable(*flags));
  routed = true;
  flags = GetNetworkReachabilityFlags();
  ASSERT_TRUE(flags.has_value());
  EXPECT_EQ(*flags, kReachabilityReachable);
  EXPECT_TRUE(IsNetworkReachable(*flags));

  // A source returning empty tables makes the flags unreadable, giving nullopt.
  SetRouteTableSource([] { return RouteTables{}; });
  EXPECT_FALSE(GetNetworkReachabilityFlags().has_value());
  SetRouteTableSource(nullptr);
}

}  // namespace
