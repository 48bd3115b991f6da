// Facts about this machine and its system, read from the live kernel (/proc, /sys, uname) and the
// system's identity files in /etc. None of these paths go through RootPath: they describe the host
// the program runs on, not a product file tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::system {

// Seconds since 1970 at which the kernel booted ("btime" in /proc/stat).
std::optional<int64_t> BootTime();

// The machine's hardware UUID in the platform's canonical upper-case form (8-4-4-4-12):
// /sys/class/dmi/id/product_uuid when the firmware provides one, else the 128-bit /etc/machine-id
// laid out as a UUID. nullopt when neither holds a usable value, and when the firmware id exists but
// this process may not read it (product_uuid is root-only): one machine never has two identities.
std::optional<std::string> PlatformUUID();
// "3d1219c7c4c5404aaa1f6d2a48adfda4" or "3d1219c7-c4c5-..." in any case -> canonical upper-case
// form; nullopt for anything that is not 32 hexadecimal digits (an all-zero id included).
std::optional<std::string> CanonicalUUID(std::string_view text);
// A fresh random (version 4) UUID in canonical upper-case form.
std::string NewRandomUUID();

struct OSVersion {
  int major = 0;
  int minor = 0;
  int bugfix = 0;
  std::string build;  // the kernel release, e.g. "6.1.0-18-amd64"
};
// The system version: the numeric parts of VERSION_ID in /etc/os-release ("12" -> 12.0.0,
// "22.04" -> 22.4.0, "3.19.1" -> 3.19.1); when that is absent or not numeric, the leading numbers of
// the kernel release ("6.1.0-18-amd64" -> 6.1.0). The build string is always the kernel release.
OSVersion SystemVersion();
// The mapping itself, for given texts.
OSVersion OSVersionFrom(std::string_view osReleaseText, std::string_view kernelRelease);

// The hardware model: the firmware's product name (/sys/class/dmi/id/product_name), else the
// device-tree model, else "<sysname>-<machine>" such as "Linux-x86_64".
std::string HardwareModel();
// uname's machine ("x86_64", "aarch64", ...).
std::string Machine();

// Link-layer addresses of the Ethernet-class interfaces (/sys/class/net/*/type == 1), ordered by
// interface name, as the kernel writes them ("02:fc:00:00:00:01"). Loopback and all-zero addresses
// are left out.
std::vector<std::string> EthernetAddresses();

}  // namespace cv::system
