/*
 * Checks exact names for listed codes and the field-by-field form for everything else, including
 * gaps, range ends and signed input.
 */
#include "foundation/kernel_return.h"

#include <gtest/gtest.h>

namespace {

TEST(KernelReturnNameTest, NamedCodes) {
  struct Case {
    uint32_t code;
    const char* name;
  } cases[] = {
      {0, "kOSReturnSuccess"},
      {0xdc000001, "kOSReturnError"},
      {0xdc004001, "kOSMetaClassInternal"},
      {0xdc00400b, "kOSMetaClassNoKext"},
      {0xdc008001, "kOSKextReturnInternalError"},
      {0xdc008011, "kOSKextReturnDeferred"},
      {kOSKextReturnSystemPolicy, "kOSKextReturnSystemPolicy"},
      {0xdc00801e, "kOSKextReturnKCLoadFailureAuxKC"},
      {0xe00002bc, "kIOReturnError"},
      {0xe00002c2, "kIOReturnBadArgument"},
      {0xe00002e2, "kIOReturnNotPermitted"},
      {0xe00002f0, "kIOReturnNotFound"},
      {0xe0000001, "kIOReturnInvalid"},
  };
  // Streaming the code in hex makes a failing case name itself.
  for (const auto& c : cases) EXPECT_EQ(KernelReturnName(c.code), c.name) << std::hex << c.code;
  // Pins the header constant to 0xdc00801b, the code the table names kOSKextReturnSystemPolicy.
  EXPECT_EQ(kOSKextReturnSystemPolicy, 0xdc00801bu);
}

// Each expected string follows the fields: 0xdc00801f has system 0x37, subsystem 2 and code 0x1f,
// and because subsystems are named only under I/O Kit, subsystem 2 prints as "?".
TEST(KernelReturnNameTest, ComposedCodes) {
  struct Case {
    uint32_t code;
    const char* name;
  } cases[] = {
      // Gaps and ends of the named ranges.
      {0xe00002cb, "sys_iokit(0x38)|sub_iokit_common(0x00)|0x2cb"},
      {0xe00002f1, "sys_iokit(0x38)|sub_iokit_common(0x00)|0x2f1"},
      {0xdc00801f, "sys_libkern(0x37)|?(0x02)|0x1f"},
      {0xdc004000, "sys_libkern(0x37)|?(0x01)|0x00"},
      // I/O Kit families.
      {0xe0004001, "sys_iokit(0x38)|sub_iokit_usb(0x01)|0x01"},
      {0xe0008000 | 0x3fff, "sys_iokit(0x38)|sub_iokit_firewire(0x02)|0x3fff"},
      {0xe3ff8000, "sys_iokit(0x38)|sub_iokit_vendor_specific(0xffe)|0x00"},
      {0xe3ffc123, "sys_iokit(0x38)|sub_iokit_reserved(0xfff)|0x123"},
      {0xe000c000, "sys_iokit(0x38)|?(0x03)|0x00"},
      // Other systems: subsystems are named only for I/O Kit.
      {0x00000005, "err_kern(0x00)|?(0x00)|0x05"},
      {0x10000003, "err_mach_ipc(0x04)|?(0x00)|0x03"},
      {0x1c000001, "err_dipc(0x07)|?(0x00)|0x01"},
      {0xf8000001, "err_local(0x3e)|?(0x00)|0x01"},
      {0xfc004002, "err_ipc_compat(0x3f)|?(0x01)|0x02"},
      {0x14000001, "?(0x05)|?(0x00)|0x01"},
      {0xffffffff, "err_ipc_compat(0x3f)|?(0xfff)|0x3fff"},
  };
  for (const auto& c : cases) EXPECT_EQ(KernelReturnName(c.code), c.name) << std::hex << c.code;
}

TEST(KernelReturnNameTest, SignedCodesReadTheSameBits) {
  // -536870212 is 0xe00002bc read as a signed value, so the int32_t overload must reach the same
  // name as the unsigned one.
  EXPECT_EQ(KernelReturnName(static_cast<int32_t>(-536870212)), "kIOReturnError");  // 0xe00002bc
  EXPECT_EQ(KernelReturnName(static_cast<int32_t>(0)), "kOSReturnSuccess");
}

}  // namespace
