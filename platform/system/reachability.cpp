/*
 * Decides reachability from the kernel routing tables in their text form. ReadRouteTables takes
 * the tables from an injected source kept in a process-wide slot, or otherwise from /proc/net or
 * the folder named by CORVANE_PROC_NET. The two HasDefaultRoute scanners split each table into
 * lines and whitespace-separated fields and look for a usable default route. ReachabilityFlagsFrom
 * merges both families into the Reachable flag.
 */
#include "platform/system/reachability.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/fs/files.h"

namespace cv::system {

namespace {

constexpr uint32_t kRouteUp = 0x0001;       // RTF_UP
constexpr uint32_t kRouteReject = 0x0200;   // RTF_REJECT
constexpr size_t kTableLimit = 16u << 20;

struct SourceSlot {
  std::mutex lock;
  RouteTableSource source;  // guarded by lock; empty means the default tables
};

// Never destroyed, so a thread still asking while the program exits finds it intact.
SourceSlot& Slot() {
  static SourceSlot* slot = new SourceSlot;
  return *slot;
}

// A run of spaces and tabs counts as one separator, and leading or trailing ones yield no empty
// field, so "Mask\t\tMTU" gives two fields and an empty line gives none.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t position = 0;
  while (position < line.size()) {
    while (position < line.size() && (line[position] == ' ' || line[position] == '\t')) ++position;
    size_t start = position;
    while (position < line.size() && line[position] != ' ' && line[position] != '\t') ++position;
    if (position > start) fields.push_back(line.substr(start, position - start));
  }
  return fields;
}

template <class Visit>
void ForEachLine(std::string_view table, Visit visit) {
  size_t position = 0;
  while (position < table.size()) {
    size_t end = table.find('\n', position);
    if (end == std::string_view::npos) end = table.size();
    visit(table.substr(position, end - position));
    position = end + 1;
  }
}

// Parses the whole text as base 16 into 32 bits; an empty text, "zz" or trailing characters give
// nullopt.
std::optional<uint32_t> Hex(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An empty text does not count as all zeros, so a blank field is never taken for the default
// destination.
bool AllZero(std::string_view hex) { return !hex.empty() && hex.find_first_not_of('0') == std::string_view::npos; }

bool Usable(std::string_view interface, std::optional<uint32_t> flags) {
  return flags && (*flags & kRouteUp) && !(*flags & kRouteReject) && interface != "lo";
}

RouteTables ReadDefaultTables() {
  const char* override = std::getenv("CORVANE_PROC_NET");
  std::string folder = override && *override ? override : "/proc/net";
  RouteTables tables;
  HVError error;
  tables.ipv4 = fs::ReadTextFile(folder + "/route", &error, kTableLimit);
  // In a stand-in folder a missing table is an empty one, so a test can start without any route.
  if (!tables.ipv4 && override && error.code() == ENOENT) tables.ipv4 = std::string();
  tables.ipv6 = fs::ReadTextFile(folder + "/ipv6_route", &error, kTableLimit);
  if (!tables.ipv6 && override && error.code() == ENOENT) tables.ipv6 = std::string();
  return tables;
}

}  // namespace

void SetRouteTableSource(RouteTableSource source) {
  std::lock_guard guard(Slot().lock);
  Slot().source = std::move(source);
}

// The function is copied under the lock and called after the lock is released, so a slow source
// does not hold up SetRouteTableSource, and a source that calls it does not deadlock.
RouteTables ReadRouteTables() {
  RouteTableSource source;
  {
    std::lock_guard guard(Slot().lock);
    source = Slot().source;
  }
  return source ? source() : ReadDefaultTables();
}

bool HasDefaultRouteIPv4(std::string_view table) {
  // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT; the first line is a header.
  bool found = false;
  ForEachLine(table, [&found](std::string_view line) {
    auto fields = Fields(line);
    if (found || fields.size() < 8) return;
    // The header line fails here on its own, because "Destination" is not all zeros; a default
    // route needs both the destination and the mask to be zero.
    if (AllZero(fields[1]) && AllZero(fields[7]) && Usable(fields[0], Hex(fields[3]))) found = true;
  });
  return found;
}

bool HasDefaultRouteIPv6(std::string_view table) {
  // destination prefix-length source source-prefix next-hop metric refcount use flags device
  bool found = false;
  ForEachLine(table, [&found](std::string_view line) {
    auto fields = Fields(line);
    if (found || fields.size() < 10) return;
    // The destination must be all 32 hex digits and the prefix length must parse to 0; a nullopt
    // from Hex compares unequal to 0u.
    if (fields[0].size() == 32 && AllZero(fields[0]) && Hex(fields[1]) == 0u &&
        Usable(fields[9], Hex(fields[8]))) {
      found = true;
    }
  });
  return found;
}

std::optional<uint32_t> ReachabilityFlagsFrom(const RouteTables& tables) {
  // The result is nullopt only when both tables are missing; one readable table without a route
  // still gives 0.
  if (!tables.ipv4 && !tables.ipv6) return std::nullopt;
  bool reachable = (tables.ipv4 && HasDefaultRouteIPv4(*tables.ipv4)) ||
                   (tables.ipv6 && HasDefaultRouteIPv6(*tables.ipv6));
  return reachable ? kReachabilityReachable : 0u;
}

std::optional<uint32_t> ReachabilityFlagsForAnyAddress() { return ReachabilityFlagsFrom(ReadRouteTables()); }

}  // namespace cv::system
