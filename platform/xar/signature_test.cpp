/*
 * Writes small archives with Writer and identities from the shared test PKI, then reopens them
 * with Archive. It checks each signature's type, heap offset, certificate chain and cryptographic
 * verification. Signature slots are expected back to back right after the TOC checksum, with the
 * first file's data right after the last slot. Further tests cover damaged signatures, loading
 * identities from PEM files, and refusing to sign without a TOC checksum.
 */
#include <gtest/gtest.h>

#include "platform/xar/archive.h"
#include "platform/xar/signing.h"
#include "platform/xar/testing/test_pki.h"
#include "platform/xar/writer.h"

namespace cv::xar {
namespace {

using testing::ChainVerifies;
using testing::KeyType;
using testing::OrganizationalUnitOf;
using testing::ScratchFolder;
using testing::TestPki;

struct SignedCase {
  std::string name;
  std::vector<SignatureKind> kinds;
  std::string tocChecksum;
  KeyType key;
};

class SignedArchiveTest : public ::testing::TestWithParam<SignedCase> {};

TEST_P(SignedArchiveTest, SignaturesAreReadableWithTheirCertificatesAndVerify) {
  // The PKI is requested per organizational unit and key type, and the leaf's unit is checked
  // below.
  const TestPki& pki = TestPki::Shared("TEAM0001", GetParam().key);
  ScratchFolder scratch;
  WriteOptions options;
  options.tocChecksum = GetParam().tocChecksum;
  for (SignatureKind kind : GetParam().kinds) options.signatures.push_back(pki.identity(kind));
  Writer writer(options);
  writer.addFile("com.corvane.module", cv::Data(1000, 'm'), 0755);
  HVError error;
  ASSERT_TRUE(writer.write(scratch / "signed.xar", &error)) << Describe(error);

  auto archive = Archive::Open(scratch / "signed.xar", &error);
  ASSERT_TRUE(archive) << Describe(error);
  ASSERT_EQ(archive->signatures().size(), GetParam().kinds.size());
  // The first slot's offset must equal the TOC checksum's size, so a 20-byte sha1 digest puts it
  // at 20.
  uint64_t expectedOffset = archive->tocChecksum()->size;
  for (size_t i = 0; i < GetParam().kinds.size(); ++i) {
    const Signature& signature = archive->signatures()[i];
    EXPECT_EQ(signature.type, SignatureTypeName(GetParam().kinds[i]));
    // Signature space follows the TOC checksum, one slot after the other.
    EXPECT_EQ(signature.offset, expectedOffset);
    expectedOffset += signature.size;
    // Each signature carries the leaf, then the intermediate, but not the root. ChainVerifies
    // takes the root separately as the anchor.
    ASSERT_EQ(signature.certificates.size(), 2u);
    EXPECT_EQ(signature.certificates[0], pki.leaf.certificateDer);
    EXPECT_EQ(signature.certificates[1], pki.intermediate.certificateDer);
    EXPECT_EQ(OrganizationalUnitOf(signature.certificates[0]), "TEAM0001");
    EXPECT_TRUE(ChainVerifies(signature.certificates, pki.root.certificateDer));

    cv::Data signedData;
    cv::Data bytes;
    // The covered data must be exactly the stored TOC checksum bytes, and the slot read back must
    // match its declared size.
    ASSERT_TRUE(archive->copySignedData(signature, &signedData, &bytes, &error)) << Describe(error);
    EXPECT_EQ(signedData, archive->tocChecksumBytes());
    EXPECT_EQ(bytes.size(), signature.size);
    if (signature.type == "RSA") {
      EXPECT_TRUE(VerifyRSASignature(signature.certificates[0], signedData, bytes, &error)) << Describe(error);
      cv::Data other = signedData;
      // Flipping one bit of the signed data must make verification fail.
      other[0] ^= 1;
      EXPECT_FALSE(VerifyRSASignature(signature.certificates[0], other, bytes));
    } else {
      EXPECT_TRUE(VerifyCMSSignature(bytes, signedData, {}, &error)) << Describe(error);
      cv::Data other = signedData;
      other[0] ^= 1;
      EXPECT_FALSE(VerifyCMSSignature(bytes, other));
    }
  }
  // The first file's data sits after the signatures.
  EXPECT_EQ(archive->files()[0].data()->offset, expectedOffset);
  EXPECT_TRUE(archive->verifyAll(&error)) << Describe(error);
}

// The sha256 case needs a named TOC checksum in the header, since sha256 is none of the three
// fixed codes. The EC key is paired only with CMS.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SignedArchiveTest,
    ::testing::Values(SignedCase{"RsaOnly", {SignatureKind::RSA}, "sha1", KeyType::RSA},
                      SignedCase{"CmsOnly", {SignatureKind::CMS}, "sha1", KeyType::RSA},
                      SignedCase{"RsaThenCmsSha256", {SignatureKind::RSA, SignatureKind::CMS}, "sha256", KeyType::RSA},
                      SignedCase{"RsaMd5", {SignatureKind::RSA}, "md5", KeyType::RSA},
                      SignedCase{"CmsWithAnEcKey", {SignatureKind::CMS}, "sha1", KeyType::EC}),
    [](const auto& info) { return info.param.name; });

TEST(SignatureTest, DamagedSignaturesDoNotVerify) {
  const TestPki& pki = TestPki::Shared();
  ScratchFolder scratch;
  WriteOptions options;
  options.signatures = {pki.identity(SignatureKind::CMS), pki.identity(SignatureKind::RSA)};
  // Corrupted signature bytes must still let the archive open and expose both entries.
  options.faults.badSignature = true;
  Writer writer(options);
  writer.addFile("file", cv::Data(10, 'f'));
  ASSERT_TRUE(writer.write(scratch / "a.xar"));
  auto archive = Archive::Open(scratch / "a.xar");
  ASSERT_TRUE(archive);
  ASSERT_EQ(archive->signatures().size(), 2u);
  // Entries keep the order of options.signatures: CMS appears under x-signature and RSA under
  // signature.
  EXPECT_EQ(archive->signatures()[0].element, "x-signature");
  EXPECT_EQ(archive->signatures()[1].element, "signature");
  cv::Data signedData;
  cv::Data bytes;
  ASSERT_TRUE(archive->copySignedData(archive->signatures()[0], &signedData, &bytes));
  EXPECT_FALSE(VerifyCMSSignature(bytes, signedData));
  ASSERT_TRUE(archive->copySignedData(archive->signatures()[1], &signedData, &bytes));
  HVError error;
  EXPECT_FALSE(VerifyRSASignature(archive->signatures()[1].certificates[0], signedData, bytes, &error));
  // A damaged RSA signature is reported as EBADMSG.
  EXPECT_EQ(error.code(), EBADMSG);
}

TEST(SignatureTest, IdentitiesLoadFromPemFiles) {
  const TestPki& pki = TestPki::Shared();
  ScratchFolder scratch;
  pki.writePemFiles(scratch.path());
  HVError error;
  auto identity = LoadSigningIdentity(SignatureKind::CMS, scratch / "key.pem", scratch / "chain.pem", &error);
  ASSERT_TRUE(identity) << Describe(error);
  EXPECT_EQ(identity->certificates, (std::vector<cv::Data>{pki.leaf.certificateDer, pki.intermediate.certificateDer}));
  // Swapping the roles of the key file and the chain file must fail in both directions.
  EXPECT_FALSE(LoadSigningIdentity(SignatureKind::CMS, scratch / "chain.pem", scratch / "chain.pem", &error));
  EXPECT_FALSE(LoadSigningIdentity(SignatureKind::CMS, scratch / "key.pem", scratch / "key.pem", &error));
  // Signing needs a TOC checksum.
  WriteOptions options;
  // With no TOC checksum there is nothing to sign, so write must fail even with a valid identity.
  options.tocChecksum = "none";
  options.signatures = {*identity};
  EXPECT_FALSE(Writer(options).write(scratch / "a.xar", &error));
}

}  // namespace
}  // namespace cv::xar
