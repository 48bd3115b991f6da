// HVXARArchive, HVXARSignature and HVXARSubdoc on generated archives.
#include "modules/xar_archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>

#include "foundation/data_utils.h"
#include "modules/testing/package_fixture.h"
#include "platform/fs/files.h"
#include "platform/security/cms.h"
#include "platform/security/os_status.h"
#include "platform/xar/writer.h"

namespace {

using cv::modules::testing::Ago;
using cv::modules::testing::kDay;
using cv::modules::testing::ListTree;
using cv::package::PackageSignatures;
using cv::xar::WriterEntry;
using ::testing::HasSubstr;

// Returns "" when the file cannot be read, so any comparison with a real digest fails.
std::string FileMD5(const std::string& path) {
  auto bytes = cv::fs::ReadFile(path);
  return bytes ? hv::md5(*bytes) : "";
}

class HVXARArchiveTest : public ::testing::Test, protected cv::modules::testing::PackageFixture {
 protected:
  // An archive of just these entries.
  std::string archiveOf(const std::string& name, const std::vector<WriterEntry>& entries,
                        cv::xar::WriteOptions options = {}) {
    // Written under the scratch root; reusing a name, as the verify cases do, overwrites the
    // earlier archive.
    std::string path = (*this) / (name + ".xar");
    cv::xar::Writer writer(std::move(options));
    for (const WriterEntry& entry : entries) writer.add(entry);
    HVError error;
    EXPECT_TRUE(writer.write(path, &error)) << Describe(error);
    return path;
  }
  std::shared_ptr<HVXARArchive> open(const std::string& path) {
    HVError error;
    auto archive = HVXARArchive::initWithArchive(path, &error);
    EXPECT_TRUE(archive) << Describe(error);
    return archive;
  }
};

// Each entry holds 3000 bytes of 'x'; badChecksum asks the writer to record a wrong extracted
// checksum, and raw keeps the name as given, which the cases use for empty and escaping paths.
WriterEntry FileEntry(std::string path, bool badChecksum = false, bool raw = false) {
  WriterEntry entry{.path = std::move(path), .contents = cv::Data(3000, 'x'), .rawName = raw};
  entry.faults.badExtractedChecksum = badChecksum;
  return entry;
}

TEST_F(HVXARArchiveTest, VerifyChecksEachFileInOrder) {
  struct Case {
    const char* name;
    std::vector<WriterEntry> entries;
    std::string fileChecksum;
    std::optional<HVXARErrorCode> code;
    std::string description;
  };
  const Case cases[] = {
      {"no files", {}, "sha1", {}, ""},
      {"good", {FileEntry("a/b.txt"), FileEntry("c.txt")}, "sha1", {}, ""},
      {"bad checksum", {FileEntry("a.txt"), FileEntry("b.txt", true)}, "sha1", HVXARErrorChecksum,
       "Invalid checksum for b.txt"},
      {"no name", {FileEntry("a.txt"), FileEntry("", false, true)}, "sha1", HVXARErrorMissingPath,
       "File is missing its path attribute"},
      {"leaves the folder", {FileEntry("a/../../b.txt", false, true)}, "sha1", HVXARErrorInvalidPath,
       "Invalid file path a/../../b.txt"},
      // The checksum is looked at before the path.
      {"leaves the folder, bad checksum", {FileEntry("../b.txt", true, true)}, "sha1", HVXARErrorChecksum,
       "Invalid checksum for ../b.txt"},
      // Data that no checksum covers is not vouched for by a signed table of contents.
      {"no checksums", {FileEntry("a.txt")}, "none", HVXARErrorChecksum, "Invalid checksum for a.txt"},
      {"md5 checksums", {FileEntry("a.txt")}, "md5", {}, ""},
  };
  // Each case writes "verify.xar" afresh with its own checksum style and opens it anew.
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto archive = open(archiveOf("verify", test.entries, {.fileChecksum = test.fileChecksum}));
    ASSERT_TRUE(archive);
    HVError error;
    bool verified = archive->verify(&error);
    // Success is expected exactly when the case names no error code.
    EXPECT_EQ(verified, !test.code) << Describe(error);
    if (!test.code) continue;
    EXPECT_TRUE(error.is(kHVXARErrorDomain, *test.code)) << Describe(error);
    EXPECT_EQ(error.localizedDescription(), test.description);
    // Checksum failures must carry the reader's internal-domain error underneath, whether it comes
    // from a mismatch or from uncovered data.
    if (*test.code == HVXARErrorChecksum) {
      ASSERT_TRUE(error.underlyingError());
      EXPECT_EQ(error.underlyingError()->domain(), kHVXARInternalErrorDomain);
    }
  }
}

TEST_F(HVXARArchiveTest, ExtractReportsTheDestinationAndMissingPaths) {
  auto archive = open(archiveOf("tree", {FileEntry("a/b.txt")}));
  ASSERT_TRUE(archive);
  ASSERT_TRUE(cv::fs::WriteFileAtomically((*this) / "plain", std::string_view("x")));
  HVError error;
  // "plain" is a regular file, so the folder below it cannot be created and the extraction-path
  // error wraps the creation failure.
  EXPECT_FALSE(archive->extract((*this) / "plain/below", &error));
  EXPECT_TRUE(error.is(kHVXARErrorDomain, HVXARErrorExtractionPath)) << Describe(error);
  EXPECT_EQ(error.localizedDescription(), "Invalid extraction path " + (*this) / "plain/below");
  ASSERT_TRUE(error.underlyingError());

  // The destination's missing parents are created along the way.
  EXPECT_TRUE(archive->extract((*this) / "deep/er/out", &error)) << Describe(error);
  EXPECT_EQ(ListTree((*this) / "deep/er/out"), (std::vector<std::string>{"a", "a/b.txt"}));

  // Unpacking without the verifying pass still checks what it writes, and takes it back.
  auto damaged = open(archiveOf("damaged", {FileEntry("a/first.txt"), FileEntry("a/second.txt", true)}));
  ASSERT_TRUE(damaged);
  // The second file's checksum is wrong; extractVerified skips the pass that checks before
  // writing, yet the failure still names that file and the first file is taken back.
  EXPECT_FALSE(damaged->extractVerified((*this) / "damaged-out", &error));
  EXPECT_TRUE(error.is(kHVXARErrorDomain, HVXARErrorExtractFile)) << Describe(error);
  EXPECT_EQ(error.localizedDescription(), "Failed extracting file: " + (*this) / "damaged-out/a/second.txt");
  ASSERT_TRUE(error.underlyingError());
  // EBADMSG is the reader's code for contents that do not match their checksum.
  EXPECT_EQ(error.underlyingError()->code(), EBADMSG);
  EXPECT_EQ(ListTree((*this) / "damaged-out"), std::vector<std::string>{});

  auto unnamed = open(archiveOf("unnamed", {FileEntry("a.txt"), FileEntry("", false, true)}));
  ASSERT_TRUE(unnamed);
  // The unnamed entry is found before any file is written, so the output folder ends up empty.
  EXPECT_FALSE(unnamed->extract((*this) / "unnamed-out", &error));
  EXPECT_TRUE(error.is(kHVXARErrorDomain, HVXARErrorMissingPath)) << Describe(error);
  EXPECT_EQ(ListTree((*this) / "unnamed-out"), std::vector<std::string>{});
}

TEST_F(HVXARArchiveTest, OpenFailureIsReported) {
  HVError error;
  EXPECT_FALSE(HVXARArchive::initWithArchive((*this) / "missing.xar", &error));
  // The open() failure keeps its errno as the code, here ENOENT for a missing file.
  EXPECT_TRUE(error.is(kHVXARInternalErrorDomain, ENOENT)) << Describe(error);
  ASSERT_TRUE(cv::fs::WriteFileAtomically((*this) / "text.xar", std::string_view("not an archive at all, really")));
  // A readable file that is not an archive passes open() and is refused by the reader, still in
  // the internal domain.
  EXPECT_FALSE(HVXARArchive::initWithArchive((*this) / "text.xar", &error));
  EXPECT_EQ(error.domain(), kHVXARInternalErrorDomain);
}

// The digest is of the file that was opened, even when the path is replaced afterwards.
TEST_F(HVXARArchiveTest, MD5IsOfTheOpenedFile) {
  std::string path = package("first", signedBy(pki().teamA));
  std::string other = package("second", {.signatures = PackageSignatures::None});
  std::string digest = FileMD5(path);
  ASSERT_EQ(digest.size(), 32u);
  auto archive = open(path);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->md5(), digest);
  // rename swaps a different file in at the path; the open descriptor still refers to the first
  // one.
  ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
  EXPECT_NE(FileMD5(path), digest);
  EXPECT_EQ(archive->md5(), digest);
}

TEST_F(HVXARArchiveTest, SignaturesAndSignatureDate) {
  // Both signature kinds need an RSA key, which the twin provides; the shared leaves have EC keys.
  auto options = signedBy(rsa(pki().teamA), PackageSignatures::CMSAndRSA);
  options.creationTime = cv::Date{1700000000.75};
  auto archive = open(package("signed", options));
  ASSERT_TRUE(archive);
  ASSERT_EQ(archive->signatures().size(), 2u);
  ASSERT_TRUE(archive->signatureCMS());
  ASSERT_TRUE(archive->signatureRSA());
  EXPECT_EQ(archive->signatureCMS()->type(), "CMS");
  EXPECT_EQ(archive->signatureRSA()->type(), "RSA");
  const auto& certificates = archive->signatureCMS()->certificates();
  ASSERT_GE(certificates.size(), 2u);
  EXPECT_EQ(certificates[0].organizationalUnitName(), std::string(cv::pki::kTeamA));
  // The chain places the leaf first and the intermediate second.
  EXPECT_EQ(certificates[1].certificate(), pki().intermediate.certificate);
  // The fractional .75 of the creation time is dropped, leaving whole seconds.
  EXPECT_EQ(archive->signatureDate(), cv::Date{1700000000});

  // No signatures and no creation time, so every lazily read property is empty.
  options = {.signatures = PackageSignatures::None, .writeCreationTime = false};
  auto plain = open(package("plain", options));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->signatures().empty());
  EXPECT_FALSE(plain->signatureCMS());
  EXPECT_FALSE(plain->signatureRSA());
  EXPECT_FALSE(plain->signatureDate());
  // Null inputs yield nil rather than a wrapper.
  EXPECT_FALSE(HVXARSignature::initWithXARSignature(nullptr, nullptr));
}

TEST_F(HVXARArchiveTest, ErrorHandlerReceivesInternalErrors) {
  auto archive = open(archiveOf("damaged", {FileEntry("dir/data.bin", true)}));
  ASSERT_TRUE(archive);
  std::vector<std::pair<const cv::xar::Archive*, HVError>> received;
  // The handler is process-wide and captures `received` by reference, so it is cleared below
  // before this test ends.
  HVXARArchive::setErrorHandler([&](const cv::xar::Archive* handle, const HVError& error) {
    received.emplace_back(handle, error);
  });
  EXPECT_FALSE(archive->verify());
  HVXARArchive::setErrorHandler({});
  // With the handler cleared, this second failure reaches no one, which is why exactly one event
  // is expected.
  EXPECT_FALSE(archive->verify());

  ASSERT_EQ(received.size(), 1u);
  // The handler gets the reader's own address, the same object archive() returns.
  EXPECT_EQ(received[0].first, &archive->archive());
  const HVError& error = received[0].second;
  EXPECT_TRUE(error.is(kHVXARInternalErrorDomain, EBADMSG)) << Describe(error);
  EXPECT_EQ(error.userInfo().at(std::string(kHVFilePathErrorKey)), cv::Value("dir/data.bin"));
  EXPECT_THAT(error.localizedDescription(), HasSubstr("dir/data.bin"));
}

TEST_F(HVXARArchiveTest, SubdocumentsReadAndChange) {
  cv::xar::WriteOptions options;
  // One subdocument named "Info" holding a plain property and an element with an attribute.
  options.subdocs = {{"Info", "<version>1.2</version><meta kind=\"tool\">x</meta>"}};
  auto archive = open(archiveOf("subdocs", {FileEntry("a.txt")}, options));
  ASSERT_TRUE(archive);
  ASSERT_EQ(archive->subdocs().size(), 1u);
  HVXARSubdoc& subdoc = *archive->subdocs()[0];
  EXPECT_EQ(subdoc.name(), "Info");
  EXPECT_EQ(subdoc.getProperty("version"), "1.2");
  EXPECT_EQ(subdoc.getAttribute("kind", "meta"), "tool");
  EXPECT_FALSE(subdoc.getProperty("missing"));
  subdoc.setProperty("version", "2.0");
  // A slash-separated name creates nested elements, which shows up as <deeper> in the serialized
  // text.
  subdoc.setProperty("added/deeper", "yes");
  subdoc.setAttribute("kind", "meta", "agent");
  EXPECT_EQ(subdoc.getProperty("version"), "2.0");
  EXPECT_EQ(subdoc.getAttribute("kind", "meta"), "agent");

  std::string toc = (*this) / "toc.xml";
  // serialize writes the table of contents as it stands in memory, so the changes above appear in
  // it.
  ASSERT_TRUE(archive->serialize(toc));
  auto text = cv::fs::ReadTextFile(toc);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("<version>2.0</version>"));
  EXPECT_THAT(*text, HasSubstr("<deeper>yes</deeper>"));
  EXPECT_THAT(*text, HasSubstr("kind=\"agent\""));
  // Null inputs yield nil.
  EXPECT_FALSE(HVXARSubdoc::initWithSubdoc(nullptr, std::nullopt));
}

class HVXARSignatureTest : public HVXARArchiveTest {
 protected:
  void SetUp() override {
    archive = open(package("signed", signedBy(rsa(pki().teamA), PackageSignatures::CMSAndRSA)));
    ASSERT_TRUE(archive);
    // Copies out the bytes the CMS signature covers and the CMS blob itself for the tests below.
    ASSERT_TRUE(archive->archive().copySignedData(archive->signatureCMS()->sig(), &signedData, &cmsBytes));
  }
  std::shared_ptr<HVXARArchive> archive;
  cv::Data signedData;
  cv::Data cmsBytes;
};

// The RSA check takes the signed data as a digest first, then as the message itself.
TEST_F(HVXARSignatureTest, RSACheckTriesDigestThenMessage) {
  HVXARSignature& signature = *archive->signatureRSA();
  EXPECT_TRUE(signature.verifyData());

  cv::Data asDigest;
  // With no signed-data output, this copies only the stored RSA signature, which signs the data as
  // a digest.
  ASSERT_TRUE(archive->archive().copySignedData(signature.sig(), nullptr, &asDigest));
  // The same key over SHA-1 of the data, as signers that hash it themselves produce.
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  size_t length = 0;
  // A second signature over the same data with the same twin key, this time hashing it with SHA-1
  // during signing.
  ASSERT_EQ(EVP_DigestSignInit(context, nullptr, EVP_sha1(), nullptr, rsa(pki().teamA).key.native()), 1);
  // The first DigestSign call with a null buffer only reports the signature length, which sizes
  // the buffer for the second.
  ASSERT_EQ(EVP_DigestSign(context, nullptr, &length, signedData.data(), signedData.size()), 1);
  cv::Data asMessage(length);
  ASSERT_EQ(EVP_DigestSign(context, asMessage.data(), &length, signedData.data(), signedData.size()), 1);
  EVP_MD_CTX_free(context);

  using cv::security::SignedInput;
  EXPECT_TRUE(signature.verifyRSASignedData(signedData, asDigest, SignedInput::Digest));
  // Each signature passes only in the input mode it was made for.
  EXPECT_FALSE(signature.verifyRSASignedData(signedData, asDigest, SignedInput::Message));
  EXPECT_FALSE(signature.verifyRSASignedData(signedData, asMessage, SignedInput::Digest));
  EXPECT_TRUE(signature.verifyRSASignedData(signedData, asMessage, SignedInput::Message));
  // Without a mode both forms are tried, so the hashed signature also passes.
  EXPECT_TRUE(signature.verifyRSASignedData(signedData, asMessage));

  cv::Data damaged = asDigest;
  // Flipping one bit in the middle is enough to make the check fail.
  damaged[damaged.size() / 2] ^= 0x01;
  HVError error;
  EXPECT_FALSE(signature.verifyRSASignedData(signedData, damaged, &error));
  EXPECT_EQ(error.domain(), kHVOSStatusErrorDomain);
}

// The CMS signer must be the certificate the trust and unit checks look at.
TEST_F(HVXARSignatureTest, CMSCheckBindsTheSignerToTheFirstCertificate) {
  HVXARSignature& cms = *archive->signatureCMS();
  HVError error;
  EXPECT_TRUE(cms.verifyCMSSignedData(signedData, cmsBytes, &error)) << Describe(error);

  // A valid CMS signature over the same data, but by team B, not the certificate the archive's
  // signature lists first.
  auto signedByB = cv::security::SignDetached(signedData, pki().teamB.key, pki().teamB.certificate,
                                              std::vector{pki().intermediate.certificate, pki().anchor.certificate});
  ASSERT_TRUE(signedByB);
  EXPECT_FALSE(cms.verifyCMSSignedData(signedData, *signedByB, &error));
  // errSecVerifyFailed marks the signer mismatch, distinct from the damaged-data and undecodable
  // cases below.
  EXPECT_TRUE(error.is(kHVOSStatusErrorDomain, cv::security::errSecVerifyFailed)) << Describe(error);

  cv::Data otherData = signedData;
  otherData[0] ^= 0xff;
  EXPECT_FALSE(cms.verifyCMSSignedData(otherData, cmsBytes, &error));
  // Changed data under the original blob gives errSecInvalidSignature.
  EXPECT_TRUE(error.is(kHVOSStatusErrorDomain, cv::security::errSecInvalidSignature)) << Describe(error);

  EXPECT_FALSE(cms.verifyCMSSignedData(signedData, cv::Data{1, 2, 3}, &error));
  // Three bytes that are not CMS fail decoding with errSecDecode.
  EXPECT_TRUE(error.is(kHVOSStatusErrorDomain, cv::security::errSecDecode)) << Describe(error);
}

TEST_F(HVXARSignatureTest, TrustIsEvaluatedAtTheGivenDate) {
  HVXARSignature& cms = *archive->signatureCMS();
  HVError error;
  // No date and the current date both fall inside the twin's validity period.
  EXPECT_TRUE(cms.verifyTrustWithDate(std::nullopt, &error)) << Describe(error);
  EXPECT_TRUE(cms.verifyTrustWithDate(cv::Date::Now(), &error)) << Describe(error);
  // Thirty days back lies before the twin's validity starts, as the expected
  // errSecCertificateNotValidYet shows.
  EXPECT_FALSE(cms.verifyTrustWithDate(Ago(30 * kDay), &error));
  EXPECT_TRUE(error.is(kHVOSStatusErrorDomain, cv::security::errSecCertificateNotValidYet)) << Describe(error);
  // verifyData passes its date on to the trust evaluation and fails the same way.
  EXPECT_FALSE(cms.verifyData(&error, Ago(30 * kDay)));
  EXPECT_TRUE(error.is(kHVOSStatusErrorDomain, cv::security::errSecCertificateNotValidYet)) << Describe(error);
}

}  // namespace
