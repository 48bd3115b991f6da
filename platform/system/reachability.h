// Network reachability of the any-address, with the platform's flag bits, from the kernel's routing
// tables: the network counts as reachable when a usable default route exists (IPv4 in
// /proc/net/route, IPv6 in /proc/net/ipv6_route).
//
// Where the tables come from can be replaced:
// - in process, with SetRouteTableSource (tests);
// - for a whole program, with the environment variable CORVANE_PROC_NET naming a folder that stands
//   in for /proc/net: its files "route" and "ipv6_route" are read instead, in the kernel's format
//   (a missing file is an empty table). Integration tests start a program with no default route and
//   add one later by rewriting the file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cv::system {

// The platform's reachability flags.
inline constexpr uint32_t kReachabilityTransientConnection = 1u << 0;
inline constexpr uint32_t kReachabilityReachable = 1u << 1;
inline constexpr uint32_t kReachabilityConnectionRequired = 1u << 2;
inline constexpr uint32_t kReachabilityConnectionOnTraffic = 1u << 3;
inline constexpr uint32_t kReachabilityInterventionRequired = 1u << 4;
inline constexpr uint32_t kReachabilityConnectionOnDemand = 1u << 5;
inline constexpr uint32_t kReachabilityIsLocalAddress = 1u << 16;
inline constexpr uint32_t kReachabilityIsDirect = 1u << 17;
inline constexpr uint32_t kReachabilityIsWWAN = 1u << 18;

// The two tables in the kernel's text format; nullopt for a table that could not be read.
struct RouteTables {
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
};
using RouteTableSource = std::function<RouteTables()>;

// Replaces the source of the tables; an empty function restores the default (CORVANE_PROC_NET or
// /proc/net). Thread-safe.
void SetRouteTableSource(RouteTableSource source);

// The tables as the current source gives them.
RouteTables ReadRouteTables();

// True when the table has a default route that is up, is not a reject route and does not leave
// through the loopback interface.
bool HasDefaultRouteIPv4(std::string_view table);
bool HasDefaultRouteIPv6(std::string_view table);

// Flags for the any-address (0.0.0.0): Reachable when either family has a usable default route, 0
// otherwise. No route ever needs a connection to be set up first on this system, so
// ConnectionRequired is never set. nullopt when neither table can be read.
std::optional<uint32_t> ReachabilityFlagsForAnyAddress();
std::optional<uint32_t> ReachabilityFlagsFrom(const RouteTables& tables);

}  // namespace cv::system
