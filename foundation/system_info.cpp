/*
 * Thin wrappers over the cv::system queries that reshape raw results for callers: empty strings
 * become nullopt, MAC addresses are upper-cased, and versions are joined as major.minor.bugfix.
 * DeviceTypeForModel, ArchitectureForMachine and IsNetworkReachable are pure functions on a string
 * or flag word. GetDeviceType and GetArchitecture feed them the live value, so the rules can be
 * tested without the machine.
 */
#include "foundation/system_info.h"

#include <cctype>

#include "platform/core/root_path.h"
#include "platform/system/machine.h"

// A missing boot time becomes -1.
int64_t GetBootTime() { return cv::system::BootTime().value_or(-1); }

std::vector<std::string> GetMACAddresses() {
  std::vector<std::string> addresses = cv::system::EthernetAddresses();
  for (auto& address : addresses) {
    // The cast to unsigned char keeps bytes above 0x7F from reaching toupper as negative values.
    // Hex letters a-f become A-F, and colons and digits are unchanged.
    for (char& c : address) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return addresses;
}

std::optional<std::string> GetPlatformUUID() { return cv::system::PlatformUUID(); }

std::string GetSystemVersion() {
  cv::system::OSVersion version = cv::system::SystemVersion();
  // Example: major 10, minor 15, bugfix 7 gives "10.15.7", with no padding and no build suffix.
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.bugfix);
}

std::optional<std::string> GetOSBuildVersion() {
  std::string build = cv::system::SystemVersion().build;
  // An empty build string is reported as absent, not as "".
  if (build.empty()) return std::nullopt;
  return build;
}

std::optional<std::string> GetHardwareModel() {
  std::string model = cv::system::HardwareModel();
  if (model.empty()) return std::nullopt;
  return model;
}

std::optional<std::string> GetMachine() {
  std::string machine = cv::system::Machine();
  if (machine.empty()) return std::nullopt;
  return machine;
}

std::string DeviceTypeForModel(std::string_view model) {
  // starts_with is case-sensitive, so a lower-cased model name falls through to "vm". So does the
  // empty string and any model with none of these prefixes.
  if (model.starts_with("MacBook")) return "laptop";
  if (model.starts_with("iMac") || model.starts_with("Macmini") || model.starts_with("MacPro")) return "computer";
  return "vm";
}

// A missing model becomes the empty string, which classifies as "vm".
std::string GetDeviceType() { return DeviceTypeForModel(GetHardwareModel().value_or(std::string())); }

std::string NewUUIDString() { return cv::system::NewRandomUUID(); }

std::optional<std::string> ArchitectureForMachine(std::string_view machine) {
  // Only the exact string "x86_64" maps to "x64"; ARM machine names fall through to nullopt.
  if (machine == "x86_64") return "x64";
  // Linux names 32-bit x86 by the CPU generation it was built for.
  if (machine.size() == 4 && machine.front() == 'i' && machine.substr(2) == "86" && machine[1] >= '3' &&
      machine[1] <= '6') {
    // Trace: "i686" has size 4, starts with 'i', its digit '6' lies in 3..6, and its tail is "86",
    // so it gives "x86". "i786" fails the digit range.
    return "x86";
  }
  return std::nullopt;
}

std::optional<std::string> GetArchitecture() { return ArchitectureForMachine(cv::system::Machine()); }

// The root prefix comes from cv::RootPath and the bundle name is appended. The test shows the bare
// absolute path when no root override is set.
std::string BulwarkKextURL() { return cv::RootPath("/Library/Corvane/Hub/Agent") + "/Bulwark" + ".kext"; }

std::optional<uint32_t> GetNetworkReachabilityFlags() { return cv::system::ReachabilityFlagsForAnyAddress(); }

bool IsNetworkReachable(uint32_t flags) {
  using namespace cv::system;
  // Masking both bits and comparing with Reachable alone needs Reachable set and
  // ConnectionRequired clear; every other bit is ignored. Example: Reachable|ConnectionRequired
  // masks to both bits, so the result is false, while Reachable|IsDirect masks to Reachable, so it
  // is true.
  return (flags & (kReachabilityReachable | kReachabilityConnectionRequired)) == kReachabilityReachable;
}
