/*
 * Turns a 32-bit kernel return code into a readable name for log lines. An exact match in a table
 * of named libkern and I/O Kit codes wins. Otherwise the code is split into its system, subsystem
 * and code fields; the system is named from one table and, for I/O Kit codes only, the subsystem
 * from another, with "?" for anything not listed. The tables are constant and searched linearly,
 * so the function keeps no state between calls.
 */
#include "foundation/kernel_return.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "platform/core/format.h"

namespace {

// One table row: a number and the text printed for it.
struct Name {
  uint32_t value;
  std::string_view name;
};

// The error-number layout: | system (6) | subsystem (12) | code (14) |.
constexpr uint32_t System(uint32_t system) { return (system & 0x3f) << 26; }
// Masks to 12 bits before shifting, so an oversized argument cannot spill into the system field.
constexpr uint32_t Subsystem(uint32_t subsystem) { return (subsystem & 0xfff) << 14; }

// kLibkern and kIOKitCommon use the system numbers that kSystemNames lists as sys_libkern and
// sys_iokit; ORing a subsystem onto them builds the prefix each named code is written against.
constexpr uint32_t kLibkern = System(0x37);
constexpr uint32_t kLibkernCommon = kLibkern | Subsystem(0);
constexpr uint32_t kLibkernMetaClass = kLibkern | Subsystem(1);
constexpr uint32_t kLibkernKext = kLibkern | Subsystem(2);
constexpr uint32_t kIOKitCommon = System(0x38) | Subsystem(0);

// Full codes, compared as whole 32-bit values: kLibkernKext | 0x1b is 0xdc00801b, the value
// kernel_return.h declares as kOSKextReturnSystemPolicy. Gaps, such as 0x2cb in the I/O Kit common
// range, have no row and are printed by fields instead.
constexpr Name kNamedCodes[] = {
    {0, "kOSReturnSuccess"},
    {kLibkernCommon | 1, "kOSReturnError"},

    {kLibkernMetaClass | 1, "kOSMetaClassInternal"},
    {kLibkernMetaClass | 2, "kOSMetaClassHasInstances"},
    {kLibkernMetaClass | 3, "kOSMetaClassNoInit"},
    {kLibkernMetaClass | 4, "kOSMetaClassNoTempData"},
    {kLibkernMetaClass | 5, "kOSMetaClassNoDicts"},
    {kLibkernMetaClass | 6, "kOSMetaClassNoKModSet"},
    {kLibkernMetaClass | 7, "kOSMetaClassNoInsKModSet"},
    {kLibkernMetaClass | 8, "kOSMetaClassNoSuper"},
    {kLibkernMetaClass | 9, "kOSMetaClassInstNoSuper"},
    {kLibkernMetaClass | 10, "kOSMetaClassDuplicateClass"},
    {kLibkernMetaClass | 11, "kOSMetaClassNoKext"},

    {kLibkernKext | 0x01, "kOSKextReturnInternalError"},
    {kLibkernKext | 0x02, "kOSKextReturnNoMemory"},
    {kLibkernKext | 0x03, "kOSKextReturnNoResources"},
    {kLibkernKext | 0x04, "kOSKextReturnNotPrivileged"},
    {kLibkernKext | 0x05, "kOSKextReturnInvalidArgument"},
    {kLibkernKext | 0x06, "kOSKextReturnNotFound"},
    {kLibkernKext | 0x07, "kOSKextReturnBadData"},
    {kLibkernKext | 0x08, "kOSKextReturnSerialization"},
    {kLibkernKext | 0x09, "kOSKextReturnUnsupported"},
    {kLibkernKext | 0x0a, "kOSKextReturnDisabled"},
    {kLibkernKext | 0x0b, "kOSKextReturnNotAKext"},
    {kLibkernKext | 0x0c, "kOSKextReturnValidation"},
    {kLibkernKext | 0x0d, "kOSKextReturnAuthentication"},
    {kLibkernKext | 0x0e, "kOSKextReturnDependencies"},
    {kLibkernKext | 0x0f, "kOSKextReturnArchNotFound"},
    {kLibkernKext | 0x10, "kOSKextReturnCache"},
    {kLibkernKext | 0x11, "kOSKextReturnDeferred"},
    {kLibkernKext | 0x12, "kOSKextReturnBootLevel"},
    {kLibkernKext | 0x13, "kOSKextReturnNotLoadable"},
    {kLibkernKext | 0x14, "kOSKextReturnLoadedVersionDiffers"},
    {kLibkernKext | 0x15, "kOSKextReturnDependencyLoadError"},
    {kLibkernKext | 0x16, "kOSKextReturnLinkError"},
    {kLibkernKext | 0x17, "kOSKextReturnStartStopError"},
    {kLibkernKext | 0x18, "kOSKextReturnInUse"},
    {kLibkernKext | 0x19, "kOSKextReturnTimeout"},
    {kLibkernKext | 0x1a, "kOSKextReturnStopping"},
    {kLibkernKext | 0x1b, "kOSKextReturnSystemPolicy"},
    {kLibkernKext | 0x1c, "kOSKextReturnKCLoadFailure"},
    {kLibkernKext | 0x1d, "kOSKextReturnKCLoadFailureSystemKC"},
    {kLibkernKext | 0x1e, "kOSKextReturnKCLoadFailureAuxKC"},

    {kIOKitCommon | 0x001, "kIOReturnInvalid"},
    {kIOKitCommon | 0x2bc, "kIOReturnError"},
    {kIOKitCommon | 0x2bd, "kIOReturnNoMemory"},
    {kIOKitCommon | 0x2be, "kIOReturnNoResources"},
    {kIOKitCommon | 0x2bf, "kIOReturnIPCError"},
    {kIOKitCommon | 0x2c0, "kIOReturnNoDevice"},
    {kIOKitCommon | 0x2c1, "kIOReturnNotPrivileged"},
    {kIOKitCommon | 0x2c2, "kIOReturnBadArgument"},
    {kIOKitCommon | 0x2c3, "kIOReturnLockedRead"},
    {kIOKitCommon | 0x2c4, "kIOReturnLockedWrite"},
    {kIOKitCommon | 0x2c5, "kIOReturnExclusiveAccess"},
    {kIOKitCommon | 0x2c6, "kIOReturnBadMessageID"},
    {kIOKitCommon | 0x2c7, "kIOReturnUnsupported"},
    {kIOKitCommon | 0x2c8, "kIOReturnVMError"},
    {kIOKitCommon | 0x2c9, "kIOReturnInternalError"},
    {kIOKitCommon | 0x2ca, "kIOReturnIOError"},
    {kIOKitCommon | 0x2cc, "kIOReturnCannotLock"},
    {kIOKitCommon | 0x2cd, "kIOReturnNotOpen"},
    {kIOKitCommon | 0x2ce, "kIOReturnNotReadable"},
    {kIOKitCommon | 0x2cf, "kIOReturnNotWritable"},
    {kIOKitCommon | 0x2d0, "kIOReturnNotAligned"},
    {kIOKitCommon | 0x2d1, "kIOReturnBadMedia"},
    {kIOKitCommon | 0x2d2, "kIOReturnStillOpen"},
    {kIOKitCommon | 0x2d3, "kIOReturnRLDError"},
    {kIOKitCommon | 0x2d4, "kIOReturnDMAError"},
    {kIOKitCommon | 0x2d5, "kIOReturnBusy"},
    {kIOKitCommon | 0x2d6, "kIOReturnTimeout"},
    {kIOKitCommon | 0x2d7, "kIOReturnOffline"},
    {kIOKitCommon | 0x2d8, "kIOReturnNotReady"},
    {kIOKitCommon | 0x2d9, "kIOReturnNotAttached"},
    {kIOKitCommon | 0x2da, "kIOReturnNoChannels"},
    {kIOKitCommon | 0x2db, "kIOReturnNoSpace"},
    {kIOKitCommon | 0x2dd, "kIOReturnPortExists"},
    {kIOKitCommon | 0x2de, "kIOReturnCannotWire"},
    {kIOKitCommon | 0x2df, "kIOReturnNoInterrupt"},
    {kIOKitCommon | 0x2e0, "kIOReturnNoFrames"},
    {kIOKitCommon | 0x2e1, "kIOReturnMessageTooLarge"},
    {kIOKitCommon | 0x2e2, "kIOReturnNotPermitted"},
    {kIOKitCommon | 0x2e3, "kIOReturnNoPower"},
    {kIOKitCommon | 0x2e4, "kIOReturnNoMedia"},
    {kIOKitCommon | 0x2e5, "kIOReturnUnformattedMedia"},
    {kIOKitCommon | 0x2e6, "kIOReturnUnsupportedMode"},
    {kIOKitCommon | 0x2e7, "kIOReturnUnderrun"},
    {kIOKitCommon | 0x2e8, "kIOReturnOverrun"},
    {kIOKitCommon | 0x2e9, "kIOReturnDeviceError"},
    {kIOKitCommon | 0x2ea, "kIOReturnNoCompletion"},
    {kIOKitCommon | 0x2eb, "kIOReturnAborted"},
    {kIOKitCommon | 0x2ec, "kIOReturnNoBandwidth"},
    {kIOKitCommon | 0x2ed, "kIOReturnNotResponding"},
    {kIOKitCommon | 0x2ee, "kIOReturnIsoTooOld"},
    {kIOKitCommon | 0x2ef, "kIOReturnIsoTooNew"},
    {kIOKitCommon | 0x2f0, "kIOReturnNotFound"},
};

// System numbers, looked up by field for any code that has no full-code match.
constexpr Name kSystemNames[] = {
    {0x00, "err_kern"},   {0x01, "err_us"},    {0x02, "err_server"}, {0x03, "err_ipc"},
    {0x04, "err_mach_ipc"}, {0x07, "err_dipc"}, {0x37, "sys_libkern"}, {0x38, "sys_iokit"},
    {0x3e, "err_local"},  {0x3f, "err_ipc_compat"},
};

// Subsystem names are looked up only when the system field equals this value.
constexpr uint32_t kIOKitSystem = 0x38;

// Subsystem numbers within I/O Kit only; the same subsystem number under any other system prints
// as "?".
constexpr Name kIOKitSubsystemNames[] = {
    {0x000, "sub_iokit_common"},
    {0x001, "sub_iokit_usb"},
    {0x002, "sub_iokit_firewire"},
    {0x004, "sub_iokit_block_storage"},
    {0x005, "sub_iokit_graphics"},
    {0x006, "sub_iokit_networking"},
    {0x008, "sub_iokit_bluetooth"},
    {0x009, "sub_iokit_pmu"},
    {0x00a, "sub_iokit_acpi"},
    {0x00b, "sub_iokit_smbus"},
    {0x00c, "sub_iokit_ahci"},
    {0x00d, "sub_iokit_powermanagement"},
    {0x00e, "sub_iokit_hidsystem"},
    {0x010, "sub_iokit_scsi"},
    {0x011, "sub_iokit_usbaudio"},
    {0x012, "sub_iokit_wirelesscharging"},
    {0x01d, "sub_iokit_thunderbolt"},
    {0x01e, "sub_iokit_graphics_acceleration"},
    {0x01f, "sub_iokit_keystore"},
    {0x02a, "sub_iokit_platform"},
    {0x045, "sub_iokit_audio_video"},
    {0x046, "sub_iokit_cec"},
    {0x080, "sub_iokit_baseband"},
    {0x0fe, "sub_iokit_HDA"},
    {0x147, "sub_iokit_hsic"},
    {0x174, "sub_iokit_sdio"},
    {0x208, "sub_iokit_wlan"},
    {0x209, "sub_iokit_appleembeddedsleepwakehandler"},
    {0xffe, "sub_iokit_vendor_specific"},
    {0xfff, "sub_iokit_reserved"},
};

// A linear search that returns a pointer into the static table, valid for the whole program, or
// nullptr when no row has the value; if two rows shared a value, the first would win.
template <size_t N>
const std::string_view* Lookup(const Name (&table)[N], uint32_t value) {
  auto it = std::find_if(std::begin(table), std::end(table), [value](const Name& entry) { return entry.value == value; });
  return it == std::end(table) ? nullptr : &it->name;
}

}  // namespace

std::string KernelReturnName(uint32_t code) {
  // Success, 0, is in kNamedCodes, so it never reaches the field split, which would have printed
  // it as err_kern.
  if (const auto* name = Lookup(kNamedCodes, code)) return std::string(*name);

  // For 0xe000c000, the system is 0x38, the subsystem (0xc000 >> 14) is 3, and the code is 0.
  uint32_t system = (code >> 26) & 0x3f;
  uint32_t subsystem = (code >> 14) & 0xfff;
  uint32_t value = code & 0x3fff;
  const std::string_view* systemName = Lookup(kSystemNames, system);
  // Subsystem 3 has no row in kIOKitSubsystemNames, so subsystemName stays nullptr in that
  // example.
  const std::string_view* subsystemName = system == kIOKitSystem ? Lookup(kIOKitSubsystemNames, subsystem) : nullptr;
  // The example prints "sys_iokit(0x38)|?(0x03)|0x00"; %02x pads to at least two digits, so a
  // 14-bit code such as 0x3fff keeps all four.
  return cv::Format("%@(0x%02x)|%@(0x%02x)|0x%02x", systemName ? *systemName : std::string_view("?"), system,
                    subsystemName ? *subsystemName : std::string_view("?"), subsystem, value);
}
