#include "platform/system/reachability.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/fs/files.h"

namespace cv::system {
namespace {

constexpr const char* kIPv4Header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
// The flags 0003 include the kRouteUp bit and not the kRouteReject bit, and the destination and
// mask are all zeros, so this line alone makes a table count as routed.
constexpr const char* kIPv4Default = "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
constexpr const char* kIPv4Subnet = "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";

// A default route: the destination is all zeros, the prefix length is 00, the ninth field (flags
// 00000003) has the up bit, and the tenth field is eth0.
constexpr const char* kIPv6Default =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fd000000000000000000000000000001 00000400 00000002 00000000 00000003     eth0\n";
// The kernel's catch-all unreachable route on lo.
constexpr const char* kIPv6Unreachable =
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";
constexpr const char* kIPv6Link =
    "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000002 00000000 00000001     eth0\n";

std::string Join(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) text += line;
  return text;
}

// In the reject case the flags are 0201, whose 0x0200 bit is kRouteReject; the "zz" case fails
// Hex, and the truncated line has fewer than eight fields.
TEST(ReachabilityTest, IPv4DefaultRoutes) {
  struct Case {
    std::string table;
    bool hasDefault;
  } cases[] = {
      {Join({kIPv4Header, kIPv4Subnet, kIPv4Default}), true},
      {Join({kIPv4Header, kIPv4Subnet}), false},
      {Join({kIPv4Header}), false},
      {"", false},
      {Join({kIPv4Header, "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"}), false},  // not up
      {Join({kIPv4Header, "eth0\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0\n"}), false},  // reject
      {Join({kIPv4Header, "lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"}), false},
      {Join({kIPv4Header, "wg0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0"}), true},  // no newline
      {Join({kIPv4Header, "eth0\t00000000\t010200C0\tzz\t0\t0\t0\t00000000\t0\t0\t0\n"}), false},
      {Join({kIPv4Header, "eth0\t00000000\t010200C0\t0003\n"}), false},  // truncated line
  };
  for (const auto& c : cases) EXPECT_EQ(HasDefaultRouteIPv4(c.table), c.hasDefault) << c.table;
}

TEST(ReachabilityTest, IPv6DefaultRoutes) {
  EXPECT_TRUE(HasDefaultRouteIPv6(Join({kIPv6Link, kIPv6Default, kIPv6Unreachable})));
  // The lo catch-all route has flags 00200200, which carry the reject bit, and it also leaves
  // through lo; kIPv6Link has prefix length 40, so neither route counts.
  EXPECT_FALSE(HasDefaultRouteIPv6(Join({kIPv6Link, kIPv6Unreachable})));
  EXPECT_FALSE(HasDefaultRouteIPv6(""));
}

TEST(ReachabilityTest, FlagsFromTables) {
  struct Case {
    RouteTables tables;
    std::optional<uint32_t> flags;
  } cases[] = {
      {{Join({kIPv4Header, kIPv4Default}), Join({kIPv6Unreachable})}, kReachabilityReachable},
      {{Join({kIPv4Header}), Join({kIPv6Default})}, kReachabilityReachable},
      {{Join({kIPv4Header, kIPv4Subnet}), Join({kIPv6Link, kIPv6Unreachable})}, 0u},
      {{std::nullopt, Join({kIPv6Default})}, kReachabilityReachable},
      {{Join({kIPv4Header}), std::nullopt}, 0u},
      {{std::nullopt, std::nullopt}, std::nullopt},
  };
  // A table given as nullopt counts as unreadable; only two nullopt tables give nullopt.
  for (const auto& c : cases) EXPECT_EQ(ReachabilityFlagsFrom(c.tables), c.flags);
}

class ReachabilitySourceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The injected lambdas capture the test's locals by reference, so the source must be cleared
    // before those locals go away and before any later test queries the default tables.
    SetRouteTableSource(nullptr);
    ::unsetenv("CORVANE_PROC_NET");
    if (!folder_.empty()) fs::RemoveTree(folder_);
  }
  std::string folder_;
};

TEST_F(ReachabilitySourceTest, InjectedSourceSimulatesARouteAppearing) {
  bool routed = false;
  // The source is called on every query, so setting routed between two calls stands for a default
  // route appearing.
  SetRouteTableSource([&routed] {
    return RouteTables{Join({kIPv4Header, kIPv4Subnet}) + (routed ? kIPv4Default : ""), std::string()};
  });
  EXPECT_EQ(ReachabilityFlagsForAnyAddress(), 0u);
  routed = true;
  EXPECT_EQ(ReachabilityFlagsForAnyAddress(), kReachabilityReachable);

  SetRouteTableSource([] { return RouteTables{}; });
  EXPECT_FALSE(ReachabilityFlagsForAnyAddress().has_value());
}

TEST_F(ReachabilitySourceTest, EnvironmentFolderStandsInForProcNet) {
  // mkdtemp fills in the XXXXXX in place, so pattern then holds the created folder's path, which
  // TearDown removes.
  char pattern[] = "/tmp/cv-procnet-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  folder_ = pattern;
  ::setenv("CORVANE_PROC_NET", folder_.c_str(), 1);

  // An empty folder: both tables empty, so readable but without a route.
  EXPECT_EQ(ReachabilityFlagsForAnyAddress(), 0u);
  ASSERT_TRUE(fs::WriteFileAtomically(folder_ + "/route", std::string_view(Join({kIPv4Header, kIPv4Subnet}))));
  EXPECT_EQ(ReachabilityFlagsForAnyAddress(), 0u);
  ASSERT_TRUE(fs::WriteFileAtomically(folder_ + "/ipv6_route", std::string_view(kIPv6Default)));
  EXPECT_EQ(ReachabilityFlagsForAnyAddress(), kReachabilityReachable);
}

TEST_F(ReachabilitySourceTest, LiveTablesAreReadable) {
  // The live kernel tables always exist; whether a route exists depends on the machine.
  EXPECT_TRUE(ReachabilityFlagsForAnyAddress().has_value());
}

}  // namespace
}  // namespace cv::system
