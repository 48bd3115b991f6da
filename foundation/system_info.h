// Hardware and system facts every program shares (device registration, telemetry, crash reports).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/reachability.h"

// Boot time in whole seconds since 1970, -1 on failure.
int64_t GetBootTime();

// MAC addresses of the Ethernet-class interfaces, "%02x:%02x:%02x:%02x:%02x:%02x" upper-cased.
std::vector<std::string> GetMACAddresses();

// The machine's platform UUID (canonical upper-case 8-4-4-4-12), or nullopt.
std::optional<std::string> GetPlatformUUID();

// "%d.%d.%d" of the system's major, minor and bug-fix versions.
std::string GetSystemVersion();
// The system build string (the kernel release here), or nullopt.
std::optional<std::string> GetOSBuildVersion();
// Hardware model and machine name, or nullopt.
std::optional<std::string> GetHardwareModel();
std::optional<std::string> GetMachine();

// "laptop" for MacBook models; "computer" for iMac, Macmini and MacPro; else "vm".
std::string GetDeviceType();
std::string DeviceTypeForModel(std::string_view model);

// A fresh random UUID in canonical upper-case form.
std::string NewUUIDString();

// "x64" on x86_64, "x86" on 32-bit x86 (i386..i686), else nullopt.
std::optional<std::string> GetArchitecture();
std::optional<std::string> ArchitectureForMachine(std::string_view machine);

// Where the protection extension's bundle lives: the plain file-system path
// RootPath("/Library/Corvane/Hub/Agent") + "/Bulwark.kext" (no "file://" scheme).
std::string BulwarkKextURL();

// Reachability flags of the any-address (the platform's bits, kReachabilityReachable and friends in
// cv::system), or nullopt when they cannot be read.
std::optional<uint32_t> GetNetworkReachabilityFlags();
// Reachable without first having to set up a connection:
// (flags & (Reachable | ConnectionRequired)) == Reachable.
bool IsNetworkReachable(uint32_t flags);
