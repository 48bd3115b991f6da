// Signing and checking code on disk: plain files and bundles, intact and tampered with.
#include "platform/security/static_code.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "platform/fs/files.h"
#include "platform/security/code_signer.h"
#include "platform/security/signature_storage.h"
#include "tools/pki/test_support.h"

namespace cv::security {
namespace {

// Each test gets a fresh scratch root with its own test PKI and a copy of the test child program
// at root/tool, so tests can sign and damage it freely.
class StaticCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool = root / "tool";
    ASSERT_TRUE(pki::CopyFile(CORVANE_TEST_CHILD, tool));
  }

  bool sign(const std::string& path, const pki::Identity& leaf, SigningOptions options = {}) {
    HVError error;
    // The identity is built from the scratch PKI for the given leaf; a signing failure is reported
    // through EXPECT_TRUE with the error's description, and is also returned for ASSERT_TRUE.
    bool signedOK = SignCode(path, root.pki().signingIdentity(leaf), options, &error);
    EXPECT_TRUE(signedOK) << Describe(error);
    return signedOK;
  }

  // The status of a full check with the requirement; the error's code must agree with it.
  OSStatus check(const std::string& path, const Requirement* requirement, HVError* error = nullptr) {
    // A creation failure is returned as its own status, so missing paths and bad folders flow
    // through the same helper.
    HVError failure;
    auto code = StaticCode::CreateWithPath(path, &failure);
    if (!code) {
      if (error) *error = failure;
      return static_cast<OSStatus>(failure.code());
    }
    // checkValidity consults neither of these flags, so this is the full default check:
    // executable, resources and requirement.
    OSStatus status = code->checkValidity(kSecCSCheckAllArchitectures | kSecCSCheckNestedCode, requirement, &failure);
    if (status != errSecSuccess) {
      // The returned status and the error's code must always agree.
      EXPECT_EQ(failure.code(), status);
    }
    if (error) *error = failure;
    return status;
  }

  // XOR makes the change reversible: applying the same byte twice restores the file. The atomic
  // write replaces the file rather than editing it in place.
  void overwrite(const std::string& path, size_t offset, uint8_t byte) {
    auto bytes = fs::ReadFile(path);
    ASSERT_TRUE(bytes && offset < bytes->size());
    (*bytes)[offset] ^= byte;
    ASSERT_TRUE(fs::WriteFileAtomically(path, *bytes, 0755));
  }

  pki::ScratchRoot root;
  // Team A's and team B's chains satisfy this requirement; the foreign chain does not.
  const Requirement anchorGeneric = *Requirement::CreateWithString("anchor apple generic");
  std::string tool;
};

TEST_F(StaticCodeTest, SignedFileIsValidAndStillRuns) {
  // 0x200 is kSecCodeSignatureForceKill, and it comes back unchanged as both flags and status.
  ASSERT_TRUE(sign(tool, root.pki().teamA, {.identifier = "com.corvane.tool", .flags = 0x200}));
  EXPECT_EQ(check(tool, &anchorGeneric), errSecSuccess);
  EXPECT_EQ(check(tool, nullptr), errSecSuccess);

  // The signed file still runs and exits with 0, so appending the signature left the code usable.
  auto child = pki::ChildProcess::Start(tool);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->stop(), 0);

  auto code = StaticCode::CreateWithPath(tool);
  ASSERT_TRUE(code);
  auto information = code->copySigningInformation();
  ASSERT_TRUE(information);
  EXPECT_TRUE(information->isSigned);
  EXPECT_EQ(information->identifier, "com.corvane.tool");
  EXPECT_EQ(information->teamIdentifier, "TEAMAAAAAA");
  EXPECT_EQ(information->flags, 0x200u);
  EXPECT_EQ(information->status, 0x200u);
  // Three certificates, leaf first; the leaf is the team A certificate itself.
  ASSERT_EQ(information->certificates.size(), 3u);
  EXPECT_EQ(information->certificates.front(), root.pki().teamA.certificate);
  // 32 bytes is the SHA-256 length.
  EXPECT_EQ(information->unique.size(), 32u);
  EXPECT_EQ(information->mainExecutable, code->mainExecutablePath());
}

TEST_F(StaticCodeTest, ResigningReplacesTheSignature) {
  ASSERT_TRUE(sign(tool, root.pki().teamA));
  auto firstSize = fs::ReadFile(tool)->size();
  ASSERT_TRUE(sign(tool, root.pki().teamB, {.identifier = "com.corvane.b"}));
  EXPECT_EQ(check(tool, &anchorGeneric), errSecSuccess);
  auto information = StaticCode::CreateWithPath(tool)->copySigningInformation();
  ASSERT_TRUE(information);
  EXPECT_EQ(information->teamIdentifier, "TEAMBBBBBB");
  EXPECT_EQ(information->identifier, "com.corvane.b");
  // One signature, not two stacked.
  EXPECT_LT(fs::ReadFile(tool)->size(), firstSize + 200);

  // Removing the signature restores the original bytes exactly and leaves the file unsigned.
  ASSERT_TRUE(RemoveCodeSignature(tool));
  EXPECT_EQ(check(tool, nullptr), errSecCSUnsigned);
  EXPECT_EQ(fs::ReadFile(tool), fs::ReadFile(CORVANE_TEST_CHILD));
}

TEST_F(StaticCodeTest, AnswersAboutTheFileItWasMadeFor) {
  ASSERT_TRUE(sign(tool, root.pki().teamA));
  auto code = StaticCode::CreateWithPath(tool);
  ASSERT_TRUE(code);
  // Another team's file swapped in at the path between the questions changes neither answer.
  std::string other = root / "other";
  ASSERT_TRUE(pki::CopyFile(CORVANE_TEST_CHILD, other));
  ASSERT_TRUE(sign(other, root.pki().teamB));
  // rename replaces the path with team B's file, but the code object keeps its open descriptor and
  // stored signature, so team A's answers hold.
  ASSERT_EQ(::rename(other.c_str(), tool.c_str()), 0);
  EXPECT_EQ(code->checkValidity(0, &anchorGeneric), errSecSuccess);
  EXPECT_EQ(code->copySigningInformation()->teamIdentifier, "TEAMAAAAAA");
}

TEST_F(StaticCodeTest, UnsignedCodeHasNoSigningIdentity) {
  EXPECT_EQ(check(tool, nullptr), errSecCSUnsigned);
  HVError error;
  EXPECT_EQ(check(tool, &anchorGeneric, &error), errSecCSUnsigned);
  // The error's description is the platform's text for errSecCSUnsigned.
  EXPECT_EQ(error.localizedDescription(), "code object is not signed at all");
  auto information = StaticCode::CreateWithPath(tool)->copySigningInformation();
  ASSERT_TRUE(information);
  EXPECT_FALSE(information->isSigned);
  EXPECT_FALSE(information->teamIdentifier.has_value());
  EXPECT_EQ(information->status, 0u);
}

TEST_F(StaticCodeTest, ModifiedFileFails) {
  ASSERT_TRUE(sign(tool, root.pki().teamA, {.identifier = "com.corvane.tool"}));
  cv::Data original = *fs::ReadFile(tool);

  // Offset 100 lies in the code bytes, so the hash fails; flipping it back passes again, which
  // shows the check depends only on content.
  overwrite(tool, 100, 0x01);  // the code
  EXPECT_EQ(check(tool, nullptr), errSecCSSignatureFailed);
  overwrite(tool, 100, 0x01);
  EXPECT_EQ(check(tool, nullptr), errSecSuccess);

  // The code directory inside the signature blob: the CMS signature no longer covers it.
  std::string_view identifier = "com.corvane.tool";
  // The identifier string sits inside the code directory. XOR with 0x20 flips an ASCII letter's
  // case, e.g. 'c' (0x63) becomes 'C' (0x43).
  auto at = std::search(original.begin(), original.end(), identifier.begin(), identifier.end());
  ASSERT_NE(at, original.end());
  overwrite(tool, static_cast<size_t>(at - original.begin()), 0x20);
  EXPECT_EQ(check(tool, nullptr), errSecCSSignatureFailed);

  // A trailer whose length points outside the file.
  ASSERT_TRUE(fs::WriteFileAtomically(tool, original, 0755));
  // The trailer's first 8 bytes are the big-endian blob length; XOR 0x7f into its most significant
  // byte makes the length far larger than the file.
  overwrite(tool, original.size() - kSignatureTrailerSize, 0x7f);
  EXPECT_EQ(check(tool, nullptr), errSecCSSignatureInvalid);
}

TEST_F(StaticCodeTest, ForeignChainFailsTheRequirementOnly) {
  ASSERT_TRUE(sign(tool, root.pki().foreignLeaf));
  // The foreign chain still produces a valid signature; it fails only once a requirement is
  // checked.
  EXPECT_EQ(check(tool, nullptr), errSecSuccess);
  HVError error;
  EXPECT_EQ(check(tool, &anchorGeneric, &error), errSecCSReqFailed);
  EXPECT_EQ(error.localizedDescription(), "code failed to satisfy specified code requirement(s)");
  // Its OU claims team A; only the chain tells them apart.
  EXPECT_EQ(StaticCode::CreateWithPath(tool)->copySigningInformation()->teamIdentifier, "TEAMAAAAAA");
}

TEST_F(StaticCodeTest, ExpiredSignerPassesUnlessExpirationIsConsidered) {
  double now = cv::Date::Now().secondsSince1970;
  // The certificate was valid from 30 days ago until one day ago, so it is expired now but was
  // once valid.
  auto expired = pki::Issue({.commonName = "Expired", .organizationalUnit = "TEAMAAAAAA",
                             .notBefore = cv::Date{now - 30 * 86400.0}, .notAfter = cv::Date{now - 86400.0}},
                            &root.pki().intermediate, pki::KeyType::ECP256);
  ASSERT_TRUE(expired);
  SigningIdentity identity{expired->key, expired->certificate,
                           {root.pki().intermediate.certificate, root.pki().anchor.certificate}};
  ASSERT_TRUE(SignCode(tool, identity));
  auto code = StaticCode::CreateWithPath(tool);
  ASSERT_TRUE(code);
  // Flags 0 ignore expiration; kSecCSConsiderExpiration makes the requirement fail instead of the
  // signature.
  EXPECT_EQ(code->checkValidity(0, &anchorGeneric), errSecSuccess);
  EXPECT_EQ(code->checkValidity(kSecCSConsiderExpiration, &anchorGeneric), errSecCSReqFailed);
}

TEST_F(StaticCodeTest, MissingPathsAndNonBundleFolders) {
  HVError error;
  EXPECT_EQ(check(root / "nothing-here", nullptr, &error), errSecCSStaticCodeNotFound);
  EXPECT_EQ(error.localizedDescription(), "cannot find code object on disk");
  ASSERT_TRUE(fs::CreateDirectories(root / "folder"));
  // A plain folder without an Info.plist naming an executable is not a bundle.
  EXPECT_EQ(check(root / "folder", nullptr), errSecCSBadBundleFormat);
}

class BundleTest : public StaticCodeTest {
 protected:
  void SetUp() override {
    StaticCodeTest::SetUp();
    auto made = pki::MakeBundle(root.path(), "Helper", CORVANE_TEST_CHILD, "com.corvane.helper");
    ASSERT_TRUE(made);
    bundle = *made;
    // The symlink becomes a sealed resource; its seal is its target. 0x12200 is
    // kSecCodeSignatureRuntime (0x10000), kSecCodeSignatureLibraryValidation (0x2000) and
    // kSecCodeSignatureForceKill (0x200).
    ASSERT_EQ(::symlink("Resources/strings.txt", (bundle + "/Contents/link").c_str()), 0);
    ASSERT_TRUE(sign(bundle, root.pki().teamA, {.flags = 0x12200}));
  }
  std::string bundle;
};

TEST_F(BundleTest, SignedBundleIsValid) {
  EXPECT_EQ(check(bundle, &anchorGeneric), errSecSuccess);
  // The main executable stands for its bundle.
  auto code = StaticCode::CreateWithPath(bundle + "/Contents/MacOS/Helper");
  ASSERT_TRUE(code);
  EXPECT_TRUE(code->isBundle());
  EXPECT_EQ(code->path(), bundle);
  auto information = code->copySigningInformation();
  ASSERT_TRUE(information);
  EXPECT_EQ(information->identifier, "com.corvane.helper");
  EXPECT_EQ(information->status, 0x12200u);
  EXPECT_EQ(information->mainExecutable, bundle + "/Contents/MacOS/Helper");
  EXPECT_TRUE(fs::Exists(bundle + "/Contents/_CodeSignature/CodeDirectory"));
  EXPECT_TRUE(fs::Exists(bundle + "/Contents/_CodeSignature/CodeSignature"));
}

TEST_F(BundleTest, ChangedAddedOrRemovedResourcesFail) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string reportedPath;
  };
  std::string contents = bundle + "/Contents/";
  // Each case makes one change under Contents/; reportedPath is the full path the error must name.
  const Case cases[] = {
      {"changed", [&] { fs::WriteFileAtomically(contents + "Resources/strings.txt", std::string_view("hellO\n")); },
       contents + "Resources/strings.txt"},
      {"added", [&] { fs::WriteFileAtomically(contents + "Resources/extra.txt", std::string_view("x")); },
       contents + "Resources/extra.txt"},
      {"removed", [&] { fs::RemoveItem(contents + "Resources/strings.txt"); }, contents + "Resources/strings.txt"},
      {"relinked",
       [&] {
         // The link still exists but points elsewhere, so its seal changes.
         fs::RemoveItem(contents + "link");
         (void)::symlink("MacOS/Helper", (contents + "link").c_str());
       },
       contents + "link"},
      {"info changed",
       [&] { fs::WriteFileAtomically(contents + "Info.plist", *fs::ReadTextFile(contents + "Info.plist") + " "); },
       contents + "Info.plist"},
  };
  for (const Case& c : cases) {
    // Each case is re-signed first: the cleanup below restores only the strings file and the extra
    // file, so the new link and the changed Info.plist are sealed as the next starting state.
    ASSERT_TRUE(sign(bundle, root.pki().teamA));
    ASSERT_EQ(check(bundle, &anchorGeneric), errSecSuccess) << c.name;
    c.change();
    HVError error;
    EXPECT_EQ(check(bundle, &anchorGeneric, &error), errSecCSBadResource) << c.name;
    EXPECT_EQ(error.userInfo().find(kHVFilePathErrorKey)->second.stringValue(), c.reportedPath) << c.name;
    auto code = StaticCode::CreateWithPath(bundle);
    // Skipping resources makes the same bundle pass, showing that only resource sealing caught the
    // change.
    EXPECT_EQ(code->checkValidity(kSecCSDoNotValidateResources, &anchorGeneric), errSecSuccess) << c.name;
    ASSERT_TRUE(fs::WriteFileAtomically(contents + "Resources/strings.txt", std::string_view("hello\n")));
    fs::RemoveItem(contents + "Resources/extra.txt");
  }
}

TEST_F(BundleTest, ChangedExecutableOrSignatureFails) {
  // Offset 64 lies in the main executable, so its hash fails. Re-signing then seals the changed
  // executable, so the bundle is valid again.
  overwrite(bundle + "/Contents/MacOS/Helper", 64, 0x10);
  EXPECT_EQ(check(bundle, nullptr), errSecCSSignatureFailed);
  ASSERT_TRUE(sign(bundle, root.pki().teamA));

  // A flipped byte in the CodeDirectory file means the CMS no longer verifies over it.
  overwrite(bundle + "/Contents/_CodeSignature/CodeDirectory", 40, 0x01);
  EXPECT_EQ(check(bundle, nullptr), errSecCSSignatureFailed);

  fs::RemoveItem(bundle + "/Contents/_CodeSignature/CodeSignature");
  // A CodeDirectory without its CodeSignature is a damaged signature; removing the whole
  // _CodeSignature folder leaves the bundle unsigned.
  EXPECT_EQ(check(bundle, nullptr), errSecCSSignatureInvalid);
  fs::RemoveTree(bundle + "/Contents/_CodeSignature");
  EXPECT_EQ(check(bundle, nullptr), errSecCSUnsigned);
}

TEST_F(BundleTest, SpecialFilesCannotBeSealed) {
  // A FIFO is neither a regular file, a link nor a folder, so it can be neither checked nor sealed
  // when signing.
  ASSERT_EQ(::mkfifo((bundle + "/Contents/Resources/pipe").c_str(), 0644), 0);
  HVError error;
  EXPECT_EQ(check(bundle, nullptr, &error), errSecCSResourceNotSupported);
  EXPECT_FALSE(SignCode(bundle, root.pki().signingIdentity(root.pki().teamA), {}, &error));
  EXPECT_EQ(error.code(), errSecCSResourceNotSupported);
}

}  // namespace
}  // namespace cv::security
