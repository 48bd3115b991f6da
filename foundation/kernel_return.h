// Names of kernel return codes (kern_return_t, OSReturn, IOReturn) for log lines.
#pragma once

#include <cstdint>
#include <string>

// Return codes the suite compares against.
inline constexpr uint32_t kOSReturnSuccess = 0;
inline constexpr uint32_t kOSKextReturnSystemPolicy = 0xdc00801b;

// The published constant name ("kOSKextReturnSystemPolicy", "kIOReturnBadArgument", ...) of a
// libkern or I/O Kit return code; any other code as "<system>(0x..)|<subsystem>(0x..)|0x..", from
// its system (bits 26-31), subsystem (bits 14-25) and code (bits 0-13) fields, with "?" for a name
// that is not known.
std::string KernelReturnName(uint32_t code);
inline std::string KernelReturnName(int32_t code) { return KernelReturnName(static_cast<uint32_t>(code)); }
