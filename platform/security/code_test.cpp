// Running code: processes checked through the executable they run, pinned against reuse.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/fs/files.h"
#include "platform/security/code_signer.h"
#include "platform/security/static_code.h"
#include "tools/pki/test_support.h"

namespace cv::security {
namespace {

// Each test gets a scratch root with its own certificate hierarchy and a fresh copy of the test
// child at root/tool, so signing or replacing that copy never touches the built binary.
class CodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool = root / "tool";
    ASSERT_TRUE(pki::CopyFile(CORVANE_TEST_CHILD, tool));
  }

  // A failed assertion here ends only this helper; the calling test keeps running.
  void sign(const std::string& path, const pki::Identity& leaf, SigningOptions options = {}) {
    HVError error;
    ASSERT_TRUE(SignCode(path, root.pki().signingIdentity(leaf), options, &error)) << Describe(error);
  }

  pki::ScratchRoot root;
  // The requirement that every validity check in these tests is made against.
  const Requirement anchorGeneric = *Requirement::CreateWithString("anchor apple generic");
  std::string tool;
};

TEST_F(CodeTest, SignedProcessIsValidByEveryLookup) {
  // The flags given here come back below as the signing information's status.
  sign(tool, root.pki().teamA, {.flags = 0x200});
  auto child = pki::ChildProcess::Start(tool);
  ASSERT_TRUE(child);

  auto byPID = Code::CopyGuestWithPID(child->pid());
  auto byAttributes = Code::CopyGuestWithAttributes({{"pid", child->pid()}});
  // The pidfd is opened with a direct syscall.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0));
  ASSERT_GE(pidfd, 0);
  auto byPidFD = Code::CopyGuestWithPidFD(pidfd);
  ::close(pidfd);
  // All three lookup routes must agree. The pidfd was closed before these checks, and the code
  // object still answers them.
  for (const auto* code : {&byPID, &byAttributes, &byPidFD}) {
    ASSERT_TRUE(*code);
    EXPECT_TRUE((*code)->isRunning());
    EXPECT_EQ((*code)->pid(), child->pid());
    EXPECT_EQ((*code)->path(), tool);
    HVError error;
    EXPECT_EQ((*code)->checkValidity(kSecCSDefaultFlags, &anchorGeneric, &error), errSecSuccess) << Describe(error);
    auto information = (*code)->copySigningInformation();
    ASSERT_TRUE(information);
    // The team identifier is not stored in the code directory; it comes from the certificate
    // issued to teamA.
    EXPECT_EQ(information->teamIdentifier, "TEAMAAAAAA");
    EXPECT_EQ(information->status, 0x200u);
    EXPECT_EQ(information->pid, child->pid());
  }
  EXPECT_EQ(child->stop(), 0);
}

TEST_F(CodeTest, UnsignedProcessHasNoSignature) {
  auto child = pki::ChildProcess::Start(tool);
  ASSERT_TRUE(child);
  auto code = Code::CopyGuestWithPID(child->pid());
  ASSERT_TRUE(code);
  // An unsigned process is still found but reports errSecCSUnsigned. Its signing information
  // exists, with isSigned false.
  EXPECT_EQ(code->checkValidity(0, &anchorGeneric), errSecCSUnsigned);
  auto information = code->copySigningInformation();
  ASSERT_TRUE(information);
  EXPECT_FALSE(information->isSigned);
}

TEST_F(CodeTest, GuestLookupFailures) {
  struct Case {
    const char* name;
    cv::Dictionary attributes;
    OSStatus status;
  };
  // Each row pairs an attribute set with the status CopyGuestWithAttributes must report. The cases
  // are a pid that names no process, a pid of zero, a pid given as a string, an unknown key, and
  // no keys at all.
  const Case cases[] = {
      {"no such process", {{"pid", 0x3ffffff0}}, errSecCSNoSuchCode},
      {"pid zero", {{"pid", 0}}, errSecCSNoSuchCode},
      {"pid of the wrong type", {{"pid", "1"}}, errSecCSInvalidAttributeValues},
      {"unknown attribute", {{"audit", 1}}, errSecCSUnsupportedGuestAttributes},
      {"no attributes", {}, errSecCSUnsupportedGuestAttributes},
  };
  for (const Case& c : cases) {
    HVError error;
    EXPECT_FALSE(Code::CopyGuestWithAttributes(c.attributes, &error)) << c.name;
    EXPECT_TRUE(error.is(kHVOSStatusErrorDomain, c.status)) << c.name << ": " << Describe(error);
  }
  HVError error;
  // A negative pidfd is reported as errSecCSNoSuchCode, not as a parameter error.
  EXPECT_FALSE(Code::CopyGuestWithPidFD(-1, &error));
  EXPECT_EQ(error.code(), errSecCSNoSuchCode);
}

TEST_F(CodeTest, ProcessThatWentAwayIsNoLongerValid) {
  sign(tool, root.pki().teamA);
  auto child = pki::ChildProcess::Start(tool);
  ASSERT_TRUE(child);
  auto code = Code::CopyGuestWithPID(child->pid());
  ASSERT_TRUE(code);
  ASSERT_EQ(code->checkValidity(0, &anchorGeneric), errSecSuccess);
  // After the child is killed, the same code object that passed before now fails with
  // errSecCSGuestInvalid, carrying the table text from os_status.cpp.
  child->kill();
  HVError error;
  EXPECT_EQ(code->checkValidity(0, &anchorGeneric, &error), errSecCSGuestInvalid);
  EXPECT_EQ(error.localizedDescription(), "code identity has been invalidated");
}

TEST_F(CodeTest, ChecksTheExecutableTheProcessRunsNotThePath) {
  // Started unsigned; a signed file put at its path afterwards does not make it valid.
  auto unsignedChild = pki::ChildProcess::Start(tool);
  ASSERT_TRUE(unsignedChild);
  std::string signedCopy = root / "signed";
  ASSERT_TRUE(pki::CopyFile(CORVANE_TEST_CHILD, signedCopy));
  sign(signedCopy, root.pki().teamA);
  // rename puts the signed copy at the path after the unsigned child has started, so the path and
  // the running executable now differ.
  ASSERT_EQ(::rename(signedCopy.c_str(), tool.c_str()), 0);
  auto code = Code::CopyGuestWithPID(unsignedChild->pid());
  ASSERT_TRUE(code);
  // The running code is judged by the executable the process runs, which is still unsigned. A
  // static code made from the path sees the signed file.
  EXPECT_EQ(code->checkValidity(0, &anchorGeneric), errSecCSUnsigned);
  EXPECT_EQ(StaticCode::CreateWithPath(tool)->checkValidity(0, &anchorGeneric), errSecSuccess);

  // Started signed; replacing the file on disk does not invalidate what runs.
  auto signedChild = pki::ChildProcess::Start(tool);
  ASSERT_TRUE(signedChild);
  // Overwriting the path after the signed child has started leaves that process valid, because the
  // check follows what it runs.
  ASSERT_TRUE(pki::CopyFile(CORVANE_TEST_CHILD, tool));
  code = Code::CopyGuestWithPID(signedChild->pid());
  ASSERT_TRUE(code);
  EXPECT_EQ(code->checkValidity(0, &anchorGeneric), errSecSuccess);
}

TEST_F(CodeTest, ProcessInABundleIsTheBundle) {
  auto bundle = pki::MakeBundle(root.path(), "Helper", CORVANE_TEST_CHILD, "com.corvane.helper");
  ASSERT_TRUE(bundle);
  sign(*bundle, root.pki().teamB);
  auto child = pki::ChildProcess::Start(*bundle + "/Contents/MacOS/Helper");
  ASSERT_TRUE(child);
  auto code = Code::CopyGuestWithPID(child->pid());
  ASSERT_TRUE(code);
  EXPECT_TRUE(code->isBundle());
  // A process started from Contents/MacOS inside a bundle reports the bundle folder as its path.
  EXPECT_EQ(code->path(), *bundle);
  EXPECT_EQ(code->checkValidity(0, &anchorGeneric), errSecSuccess);
  EXPECT_EQ(code->copySigningInformation()->teamIdentifier, "TEAMBBBBBB");
  ASSERT_TRUE(fs::WriteFileAtomically(*bundle + "/Contents/Resources/strings.txt", std::string_view("changed")));
  // A sealed resource changed after the code object was made is caught by a later check with
  // errSecCSBadResource.
  EXPECT_EQ(code->checkValidity(0, &anchorGeneric), errSecCSBadResource);
}

TEST_F(CodeTest, SelfIsTheRunningTestProgram) {
  auto self = Code::CopySelf();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid(), ::getpid());
  // The test program itself is unsigned, so looking up the running program reports
  // errSecCSUnsigned.
  EXPECT_EQ(self->checkValidity(0, &anchorGeneric), errSecCSUnsigned);
  auto information = CopySelfSigningInformation();
  ASSERT_TRUE(information);
  EXPECT_FALSE(information->isSigned);
  HVError error;
  EXPECT_FALSE(CopySelfSigningCertificate(&error));
  // Having no signing certificate yields false with error code 0, not an OSStatus failure.
  EXPECT_EQ(error.code(), 0);
}

}  // namespace
}  // namespace cv::security
