// ExtractArchive end to end: generated packages for each check of the chain, with the running
// program's signer stood in by the fixture (and, in the last tests, a really signed probe program).
#include "modules/extract_archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/data_utils.h"
#include "foundation/log.h"
#include "modules/testing/package_fixture.h"
#include "modules/xar_errors.h"
#include "platform/fs/files.h"
#include "platform/security/code_signer.h"
#include "platform/security/os_status.h"
#include "platform/system/task.h"

namespace {

using cv::modules::testing::Ago;
using cv::modules::testing::kDay;
using cv::modules::testing::kHour;
using cv::modules::testing::ListTree;
using cv::package::PackageOptions;
using cv::package::PackageSignatures;
using ::testing::HasSubstr;

// Hashes the file's bytes with the same MD5 helper; an unreadable file gives an empty string,
// which then matches no digest in the assertions.
std::string FileMD5(const std::string& path) {
  auto bytes = cv::fs::ReadFile(path);
  return bytes ? hv::md5(*bytes) : "";
}

class ExtractArchiveTest : public ::testing::Test, protected cv::modules::testing::PackageFixture {
 protected:
  // Each test unpacks into this directory under the fixture's root; tests that unpack more than
  // once add a suffix so their runs do not share a target.
  std::string destination = (*this) / "unpacked";
};

TEST_F(ExtractArchiveTest, UnpacksACheckedPackageAndLogsEachStep) {
  std::string path = package("module", signedBy(pki().teamA));
  auto digest = FileMD5(path);
  // Upper-casing the digest checks that ExtractArchive compares MD5 text without regard to case,
  // while the log line still shows the archive's own digest as FileMD5 spells it.
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Info messages are enabled only while stdout is captured, and the previous threshold is
  // restored before any assertion can return early.
  int threshold = HVLogThreshold();
  HVLogSetThreshold(HVLogLevelInfo);
  ::testing::internal::CaptureStdout();
  HVError error;
  bool extracted = ExtractArchive(path, destination, upper, true, &error);
  std::string log = ::testing::internal::GetCapturedStdout();
  HVLogSetThreshold(threshold);

  ASSERT_TRUE(extracted) << Describe(error);
  EXPECT_EQ(ListTree(destination), sourceTree());
  EXPECT_EQ(cv::fs::ReadTextFile(destination + "/Resources/strings.txt"), std::string(70000, 's'));
  EXPECT_EQ(cv::fs::ReadTextFile(destination + "/com.corvane.sample"), "#!/bin/sh\necho sample\n");
  EXPECT_THAT(log, HasSubstr("Comparing MD5: arch(" + digest + ") - expected(" + upper + ")"));
  EXPECT_THAT(log, HasSubstr("Checking signature"));
  EXPECT_THAT(log, HasSubstr("Begin unpacking " + path + " into " + destination));
}

TEST_F(ExtractArchiveTest, WrongDigestIsRefusedBeforeAnythingElse) {
  std::string path = package("module", signedBy(pki().teamA));
  // Thirty-two zeros have the length of a hexadecimal MD5 but match no real file, and the package
  // is otherwise valid, so only the digest check can refuse it.
  std::string expected(32, '0');
  HVError error;
  EXPECT_FALSE(ExtractArchive(path, destination, expected, true, &error));
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, 79)) << Describe(error);
  EXPECT_EQ(error.localizedDescription(),
            cv::Format("Expected %@, got %@ for %@.", expected, FileMD5(path), path));
  // The destination was never created, which shows the digest is compared before verification or
  // unpacking begins.
  EXPECT_FALSE(cv::fs::Exists(destination));
}

TEST_F(ExtractArchiveTest, MissingPackageReportsTheReadersError) {
  HVError error;
  EXPECT_FALSE(ExtractArchive((*this) / "missing.xar", destination, std::nullopt, true, &error));
  // The archive reader's own error comes back unchanged when the file does not exist.
  EXPECT_TRUE(error.is(kHVXARInternalErrorDomain, ENOENT)) << Describe(error);
}

TEST_F(ExtractArchiveTest, BadChecksumNamesItsFileAndNothingIsExtracted) {
  auto options = cv::package::MakeWriteOptions(signedBy(pki().teamA));
  ASSERT_TRUE(options);
  // A 5000-byte entry is written with a deliberately wrong extracted checksum, and its path must
  // appear in the error message.
  cv::xar::WriterEntry damaged{.path = "Damaged/data.bin", .contents = cv::Data(5000, 7)};
  damaged.faults.badExtractedChecksum = true;
  std::string path = package("damaged", *options, {damaged});

  HVError error;
  EXPECT_FALSE(ExtractArchive(path, destination, std::nullopt, true, &error));
  EXPECT_TRUE(error.is(kHVXARErrorDomain, HVXARErrorChecksum)) << Describe(error);
  EXPECT_EQ(error.localizedDescription(), "Invalid checksum for Damaged/data.bin");
  EXPECT_EQ(ListTree(destination), std::vector<std::string>{});
}

TEST_F(ExtractArchiveTest, PathsLeavingTheDestinationAreCode4AndNothingIsExtracted) {
  auto options = cv::package::MakeWriteOptions(signedBy(pki().teamA));
  ASSERT_TRUE(options);
  // Three ways out of the destination are tried: a leading parent step, a descent followed by two
  // parent steps, and an absolute path. Each must be refused before any file is written, including
  // outside the destination.
  for (std::string bad : {"../escape.txt", "Resources/../../escape.txt", "/tmp/absolute.txt"}) {
    SCOPED_TRACE(bad);
    std::string path = package("escape", *options, {{.path = bad, .contents = cv::Data(10, 1), .rawName = true}});
    HVError error;
    EXPECT_FALSE(ExtractArchive(path, destination, std::nullopt, true, &error));
    EXPECT_TRUE(error.is(kHVXARErrorDomain, HVXARErrorInvalidPath)) << Describe(error);
    EXPECT_EQ(error.localizedDescription(), "Invalid file path " + bad);
    EXPECT_EQ(ListTree(destination), std::vector<std::string>{});
    EXPECT_FALSE(cv::fs::Exists((*this) / "escape.txt"));
  }
}

TEST_F(ExtractArchiveTest, UnsignedPackageIsRefusedWithoutAnErrorOnlyWhenSignaturesAreChecked) {
  std::string path = package("unsigned", PackageOptions{.signatures = PackageSignatures::None});
  HVError error;
  EXPECT_FALSE(ExtractArchive(path, destination, std::nullopt, true, &error));
  // An empty domain means ExtractArchive returned false without setting an error object, the
  // refusal it uses for a package with no usable signature.
  EXPECT_TRUE(error.domain().empty()) << Describe(error);
  EXPECT_EQ(ListTree(destination), std::vector<std::string>{});

  // The same unsigned file unpacks when signatures are not checked, so the refusal above came from
  // the signature step alone.
  EXPECT_TRUE(ExtractArchive(path, destination, std::nullopt, false, &error)) << Describe(error);
  EXPECT_EQ(ListTree(destination), sourceTree());
}

// Which signature is checked: CMS when there is one, whatever the RSA signature says.
TEST_F(ExtractArchiveTest, CMSSignatureIsCheckedInPreferenceToRSA) {
  const auto& pki = this->pki();
  cv::xar::SigningIdentity cmsA = cv::package::XarSigningIdentity(identityOf(pki.teamA), cv::xar::SignatureKind::CMS);
  cv::xar::SigningIdentity rsaA =
      cv::package::XarSigningIdentity(identityOf(rsa(pki.teamA)), cv::xar::SignatureKind::RSA);
  // Team A's certificates, team B's key: an RSA signature that cannot hold.
  cv::xar::SigningIdentity forgedRSA = rsaA;
  forgedRSA.privateKeyPem = rsa(pki.teamB).key.pem();
  cv::xar::SigningIdentity untrustedCMS =
      cv::package::XarSigningIdentity(identityOf(pki.foreignLeaf), cv::xar::SignatureKind::CMS);

  // Starts from options with no signatures and then installs the given list, so each package
  // carries exactly the signatures named in the call.
  auto withSignatures = [&](std::vector<cv::xar::SigningIdentity> signatures) {
    auto options = cv::package::MakeWriteOptions(PackageOptions{.signatures = PackageSignatures::None});
    options->signatures = std::move(signatures);
    return *options;
  };
  HVError error;
  // Accepted although its RSA signature cannot verify, because a CMS signature is present and is
  // the only one checked.
  std::string validCMS = package("cms-valid", withSignatures({forgedRSA, cmsA}), {});
  EXPECT_TRUE(ExtractArchive(validCMS, destination + "1", std::nullopt, true, &error)) << Describe(error);

  // Refused in the OSStatus domain although its RSA signature is valid. The untrusted CMS
  // signature is the one checked, and RSA is not tried as a fallback.
  std::string invalidCMS = package("cms-untrusted", withSignatures({rsaA, untrustedCMS}), {});
  EXPECT_FALSE(ExtractArchive(invalidCMS, destination + "2", std::nullopt, true, &error));
  EXPECT_EQ(error.domain(), kHVOSStatusErrorDomain);

  std::string forged = package("rsa-forged", withSignatures({forgedRSA}), {});
  // Reset so that the expected code comes from this call and not from the previous refusal.
  error = HVError();
  EXPECT_FALSE(ExtractArchive(forged, destination + "3", std::nullopt, true, &error));
  EXPECT_TRUE(error.is(kHVOSStatusErrorDomain, cv::security::errSecVerifyFailed)) << Describe(error);
  EXPECT_EQ(ListTree(destination + "3"), std::vector<std::string>{});
}

// The signer: its signature kind, chain, validity at the signature date and organisational unit.
TEST_F(ExtractArchiveTest, SignerPolicy) {
  const auto& pki = this->pki();
  // Ago with a negative span lies in the future. The expired leaf was valid from twenty hours ago
  // until one hour ago, and the current one from twenty hours ago until thirty days ahead.
  cv::pki::Identity expired = leafValid(Ago(20 * kHour), Ago(kHour));
  cv::pki::Identity current = leafValid(Ago(20 * kHour), Ago(-30 * kDay));
  enum class Own { TeamA, Unsigned, WithoutUnit };
  enum class Creation { Now, None, TenHoursAgo, MonthAgo };
  struct Case {
    const char* name;
    const cv::pki::Identity& signer;
    PackageSignatures kind;
    Creation creation;
    Own own;
    bool accepted;
    std::optional<int64_t> osStatus;  // expected error; nullopt with !accepted: no error object
  };
  using cv::security::errSecCertificateExpired;
  using cv::security::errSecCertificateNotValidYet;
  // Each row pairs a signer and signature kind with the package's creation time and the running
  // program's identity. Against expired, a package created now, or one with no creation time and
  // so judged now, is refused, while one made ten hours ago falls inside the window and is
  // accepted. Against current, a package dated a month ago predates the leaf's validity.
  const Case cases[] = {
      {"cms", pki.teamA, PackageSignatures::CMS, Creation::Now, Own::TeamA, true, {}},
      {"rsa", rsa(pki.teamA), PackageSignatures::RSA, Creation::Now, Own::TeamA, true, {}},
      {"cms+rsa", rsa(pki.teamA), PackageSignatures::CMSAndRSA, Creation::Now, Own::TeamA, true, {}},
      {"other unit", pki.teamB, PackageSignatures::CMS, Creation::Now, Own::TeamA, false, {}},
      {"other unit, rsa", rsa(pki.teamB), PackageSignatures::RSA, Creation::Now, Own::TeamA, false, {}},
      {"other unit, unsigned program", pki.teamB, PackageSignatures::CMS, Creation::Now, Own::Unsigned, true, {}},
      {"program without unit", pki.teamA, PackageSignatures::CMS, Creation::Now, Own::WithoutUnit, false, {}},
      {"untrusted chain, cms", pki.foreignLeaf, PackageSignatures::CMS, Creation::Now, Own::TeamA, false,
       cv::security::errSecNotTrusted},
      {"untrusted chain, rsa", rsa(pki.foreignLeaf), PackageSignatures::RSA, Creation::Now, Own::TeamA, false,
       cv::security::errSecNotTrusted},
      {"expired, created now", expired, PackageSignatures::CMS, Creation::Now, Own::TeamA, false,
       errSecCertificateExpired},
      {"expired, no creation time", expired, PackageSignatures::RSA, Creation::None, Own::TeamA, false,
       errSecCertificateExpired},
      {"expired, created while valid (cms)", expired, PackageSignatures::CMS, Creation::TenHoursAgo, Own::TeamA,
       true, {}},
      {"expired, created while valid (rsa)", expired, PackageSignatures::RSA, Creation::TenHoursAgo, Own::TeamA,
       true, {}},
      {"valid, no creation time", current, PackageSignatures::CMSAndRSA, Creation::None, Own::TeamA, true, {}},
      {"created before the chain was valid", current, PackageSignatures::RSA, Creation::MonthAgo, Own::TeamA, false,
       errSecCertificateNotValidYet},
  };
  // Counts cases so each one unpacks into its own directory, and a failed case cannot see files
  // left by an accepted one.
  int index = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    PackageOptions options = signedBy(test.signer, test.kind);
    // Without a written creation time the archive has no signature date, and ExtractArchive
    // verifies the chain at the present time.
    options.writeCreationTime = test.creation != Creation::None;
    if (test.creation == Creation::TenHoursAgo) options.creationTime = Ago(10 * kHour);
    if (test.creation == Creation::MonthAgo) options.creationTime = Ago(30 * kDay);
    if (test.own == Own::TeamA) runAs(&pki.teamA);
    // runAs(nullptr) stands for an unsigned program. The row expects acceptance even from another
    // unit's signer, since the unit comparison is skipped when the program's own certificate is
    // nil.
    if (test.own == Own::Unsigned) runAs(nullptr);
    // The anchor has no organisational unit, and a missing unit on either side makes the
    // comparison fail, so even team A's signer is refused without an error.
    if (test.own == Own::WithoutUnit) runAs(&pki.anchor);
    std::string into = destination + std::to_string(index++);

    HVError error;
    bool accepted = ExtractArchive(package("case", options), into, std::nullopt, true, &error);
    EXPECT_EQ(accepted, test.accepted) << Describe(error);
    if (test.accepted) {
      EXPECT_EQ(ListTree(into), sourceTree());
      continue;
    }
    EXPECT_EQ(ListTree(into), std::vector<std::string>{});
    // Chain and validity failures carry an OSStatus code, while refusals over a missing signature
    // or a different unit leave the error's domain empty.
    if (test.osStatus) {
      EXPECT_TRUE(error.is(kHVOSStatusErrorDomain, *test.osStatus)) << Describe(error);
    } else {
      EXPECT_TRUE(error.domain().empty()) << Describe(error);
    }
  }
}

TEST_F(ExtractArchiveTest, UnpackingFailureNamesTheDestinationFileAndLeavesNothing) {
  auto options = cv::package::MakeWriteOptions(signedBy(pki().teamA));
  ASSERT_TRUE(options);
  // A symbolic link entry points at an absolute system path. The test expects unpacking to fail on
  // that file with an extraction error that wraps an internal-domain cause, and to leave the
  // destination empty.
  cv::xar::WriterEntry link{
      .path = "Resources/passwd", .type = cv::xar::FileType::Symlink, .linkTarget = "/etc/passwd"};
  std::string path = package("link", *options, {link});
  HVError error;
  EXPECT_FALSE(ExtractArchive(path, destination, std::nullopt, true, &error));
  EXPECT_TRUE(error.is(kHVXARErrorDomain, HVXARErrorExtractFile)) << Describe(error);
  EXPECT_EQ(error.localizedDescription(), "Failed extracting file: " + destination + "/Resources/passwd");
  ASSERT_TRUE(error.underlyingError());
  EXPECT_EQ(error.underlyingError()->domain(), kHVXARInternalErrorDomain);
  EXPECT_EQ(ListTree(destination), std::vector<std::string>{});
}

// The running program's own signature, read for real: signed copies of a probe program unpack a
// package of team A.
class ExtractArchiveSignedProgramTest : public ExtractArchiveTest {
 protected:
  // Copies the probe program under the fixture root and signs it with the leaf's identity; a null
  // leaf leaves the copy unsigned.
  std::string probe(const cv::pki::Identity* leaf, const std::string& name) {
    std::string path = (*this) / name;
    EXPECT_TRUE(cv::pki::CopyFile(CORVANE_EXTRACT_ARCHIVE_PROBE, path));
    if (leaf) {
      HVError error;
      EXPECT_TRUE(cv::security::SignCode(path, pki().signingIdentity(*leaf), {}, &error)) << Describe(error);
    }
    return path;
  }
  std::string run(const std::string& probePath, const std::string& archive, const std::string& into) {
    auto result = cv::system::RunProcess({probePath, {archive, into}, true, false});
    // Returns the probe's standard output, or a marker string when the process could not be
    // started, so the comparison fails visibly.
    return result ? result->standardOutput : "(did not run)";
  }
};

TEST_F(ExtractArchiveSignedProgramTest, PackageSignerMustShareTheProgramsUnit) {
  std::string path = package("module", signedBy(pki().teamA));
  // The probe prints YES on success and reports a refusal without an error object as such. The
  // team B copy is refused on its unit, and the unsigned copy skips the unit comparison.
  EXPECT_EQ(run(probe(&pki().teamA, "probe-a"), path, destination + "-a"), "YES\n");
  EXPECT_EQ(ListTree(destination + "-a"), sourceTree());
  EXPECT_EQ(run(probe(&pki().teamB, "probe-b"), path, destination + "-b"), "NO (no error)\n");
  EXPECT_EQ(ListTree(destination + "-b"), std::vector<std::string>{});
  EXPECT_EQ(run(probe(nullptr, "probe-unsigned"), path, destination + "-u"), "YES\n");
}

}  // namespace
