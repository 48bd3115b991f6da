// Certificates, trust evaluation, raw signature checks and CMS, against the test PKI.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "platform/fs/files.h"
#include "platform/security/certificate.h"
#include "platform/security/cms.h"
#include "platform/security/signature_verify.h"
#include "platform/security/trust.h"
#include "tools/pki/test_support.h"

namespace cv::security {
namespace {

using pki::ScratchRoot;

// Seconds in one day, so validity offsets below read as days: 30 * kDay is 2,592,000 seconds.
constexpr double kDay = 86400;

// Copies the characters of `text` byte for byte, with no terminator, so "other" gives five bytes.
cv::Data Bytes(std::string_view text) { return cv::Data(text.begin(), text.end()); }

// Each test gets its own ScratchRoot; `root` is declared before `pki`, so it is constructed before
// the reference is bound to its PKI.
class CertificateTest : public ::testing::Test {
 protected:
  ScratchRoot root;
  const pki::TestPKI& pki = root.pki();
};

// The team leaf carries an OU, CN and O, while the anchor has no OU and gets nullopt; digest sizes
// are 20 bytes for SHA-1 and 32 for SHA-256.
TEST_F(CertificateTest, ReadsSubjectFieldsAndDigests) {
  const Certificate& leaf = pki.teamA.certificate;
  EXPECT_EQ(leaf.organizationalUnitName(), "TEAMAAAAAA");
  EXPECT_EQ(leaf.commonName(), "Developer ID Application: Corvane Test Team A (TEAMAAAAAA)");
  EXPECT_EQ(leaf.organizationName(), "Corvane Test Team A");
  EXPECT_FALSE(pki.anchor.certificate.organizationalUnitName().has_value());
  EXPECT_EQ(leaf.sha1().size(), 20u);
  EXPECT_EQ(leaf.sha256().size(), 32u);
  EXPECT_FALSE(leaf.serialNumber().empty());
  EXPECT_LT(leaf.validFrom(), cv::Date::Now());
  EXPECT_GT(leaf.validUntil(), cv::Date::Now());
  EXPECT_EQ(leaf.publicKeyData().size(), 65u);  // uncompressed P-256 point
  EXPECT_FALSE(leaf.isCertificateAuthority());
  EXPECT_TRUE(pki.intermediate.certificate.isCertificateAuthority());
  EXPECT_TRUE(pki.anchor.certificate.isSelfIssued());
  EXPECT_FALSE(leaf.isSelfIssued());
  auto attributes = leaf.subjectAttributes();
  EXPECT_NE(std::find(attributes.begin(), attributes.end(), std::pair<std::string, std::string>{"2.5.4.11", "TEAMAAAAAA"}),
            attributes.end());
}

// Equality compares DER bytes, so a certificate reparsed from its own DER must equal the original.
TEST_F(CertificateTest, RoundTripsThroughDERAndPEM) {
  const Certificate& leaf = pki.teamA.certificate;
  auto fromDER = Certificate::FromDER(leaf.der());
  ASSERT_TRUE(fromDER);
  EXPECT_EQ(*fromDER, leaf);

  // LoadFile must keep the PEM order leaf, intermediate, anchor for the vectors to compare equal.
  std::vector<Certificate> chain{leaf, pki.intermediate.certificate, pki.anchor.certificate};
  std::string pemPath = root / "chain.pem";
  ASSERT_TRUE(fs::WriteFileAtomically(pemPath, CertificatesPEM(chain)));
  auto loaded = Certificate::LoadFile(pemPath);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, chain);

  std::string derPath = root / "leaf.der";
  ASSERT_TRUE(fs::WriteFileAtomically(derPath, leaf.der()));
  loaded = Certificate::LoadFile(derPath);
  ASSERT_TRUE(loaded);
  // A DER file holds exactly one certificate, so only the front element is checked.
  EXPECT_EQ(loaded->front(), leaf);
}

// One trailing zero byte is enough for FromDER to refuse the whole input with errSecUnknownFormat;
// a valid anchor PEM followed by a damaged one fails as a whole rather than yielding the first
// certificate.
TEST_F(CertificateTest, RefusesMalformedInput) {
  HVError error;
  cv::Data der = pki.teamA.certificate.der();
  der.push_back(0);  // trailing garbage
  EXPECT_FALSE(Certificate::FromDER(der, &error));
  EXPECT_TRUE(error.is(kHVOSStatusErrorDomain, errSecUnknownFormat));
  EXPECT_FALSE(Certificate::FromDER(cv::Data{}, &error));
  EXPECT_FALSE(Certificate::AllFromPEM("no certificates here", &error));
  std::string damaged = pki.teamA.certificate.pem();
  // The middle of the PEM text falls inside its base64 body, and '!' is outside the base64
  // alphabet.
  damaged[damaged.size() / 2] = '!';
  EXPECT_FALSE(Certificate::AllFromPEM(pki.anchor.certificate.pem() + damaged, &error));
}

// Trusted cases must give Unspecified and a three-certificate chain ending at the anchor;
// untrusted ones give RecoverableTrustFailure with the listed status.
TEST_F(CertificateTest, TrustFollowsThePlatformAnchors) {
  struct Case {
    const char* name;
    std::vector<Certificate> certificates;
    bool trusted;
    OSStatus status;
  };
  // A missing intermediate stops chain building (errSecCreateChainFailed), while a foreign root
  // builds a chain that reaches no platform anchor (errSecNotTrusted).
  const Case cases[] = {
      {"team chain", {pki.teamA.certificate, pki.intermediate.certificate}, true, errSecSuccess},
      {"intermediates in any order", {pki.teamB.certificate, pki.anchor.certificate, pki.intermediate.certificate}, true,
       errSecSuccess},
      {"missing intermediate", {pki.teamA.certificate}, false, errSecCreateChainFailed},
      {"foreign root", {pki.foreignLeaf.certificate, pki.foreignRoot.certificate}, false, errSecNotTrusted},
  };
  for (const Case& c : cases) {
    Trust trust(c.certificates);
    HVError error;
    TrustResult result = trust.evaluate(&error);
    EXPECT_EQ(IsTrusted(result), c.trusted) << c.name;
    if (c.trusted) {
      EXPECT_EQ(result, TrustResult::Unspecified) << c.name;
      // The first case passes no anchor yet still expects three certificates, so evaluation
      // completes the chain from the platform anchors.
      ASSERT_EQ(trust.chain().size(), 3u) << c.name;
      EXPECT_EQ(trust.chain().back(), pki.anchor.certificate) << c.name;
    } else {
      EXPECT_EQ(result, TrustResult::RecoverableTrustFailure) << c.name;
      EXPECT_EQ(error.code(), c.status) << c.name;
    }
  }
}

// With the anchors file removed, the team chain trusted in the previous test now fails at chain
// building, not at the trust decision.
TEST_F(CertificateTest, TrustWithoutAnchorsFileTrustsNothing) {
  ASSERT_TRUE(fs::RemoveItem(PlatformAnchorsPath()));
  HVError error;
  EXPECT_FALSE(IsTrusted(Trust({pki.teamA.certificate, pki.intermediate.certificate}).evaluate(&error)));
  EXPECT_EQ(error.code(), errSecCreateChainFailed);
}

// The issued leaf was valid from 30 days ago until one hour ago.
TEST_F(CertificateTest, TrustAtADateHonoursValidityPeriods) {
  double now = cv::Date::Now().secondsSince1970;
  auto expired = pki::Issue({.commonName = "Expired", .organizationalUnit = "TEAMAAAAAA",
                             .notBefore = cv::Date{now - 30 * kDay}, .notAfter = cv::Date{now - 3600}},
                            &pki.intermediate, pki::KeyType::ECP256);
  ASSERT_TRUE(expired);
  std::vector<Certificate> chain{expired->certificate, pki.intermediate.certificate};

  HVError error;
  EXPECT_FALSE(IsTrusted(Trust(chain).evaluate(&error)));
  EXPECT_EQ(error.code(), errSecCertificateExpired);

  // Two hours ago lies inside the leaf's window of 30 days ago to one hour ago, so the chain is
  // trusted at that date.
  Trust atSigningTime(chain);
  atSigningTime.setVerifyDate(cv::Date{now - 7200});  // the intermediate is a day old
  EXPECT_TRUE(IsTrusted(atSigningTime.evaluate()));

  Trust beforeIssue(chain);
  // Sixty days ago precedes the leaf's notBefore of 30 days ago.
  beforeIssue.setVerifyDate(cv::Date{now - 60 * kDay});
  EXPECT_FALSE(IsTrusted(beforeIssue.evaluate(&error)));
  EXPECT_EQ(error.code(), errSecCertificateNotValidYet);

  Trust ignoringDates(chain);
  // With period checks off, the same expired chain is trusted at the current date.
  ignoringDates.setChecksValidityPeriod(false);
  EXPECT_TRUE(IsTrusted(ignoringDates.evaluate()));
}

// Raw signatures made the way archive signers make them.
cv::Data SignRaw(const PrivateKey& key, const EVP_MD* md, bool inputIsDigest, const cv::Data& input) {
  // The digest path treats `input` as an already computed hash and signs it with PKCS#1 padding
  // under `md`; the message path hashes `input` with `md` itself. Each path calls sign twice,
  // first with no buffer to learn the maximum length, and the final resize trims to the length
  // actually written.
  size_t length = 0;
  cv::Data signature;
  if (inputIsDigest) {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key.native(), nullptr);
    EVP_PKEY_sign_init(context);
    EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(context, md);
    EVP_PKEY_sign(context, nullptr, &length, input.data(), input.size());
    signature.resize(length);
    EVP_PKEY_sign(context, signature.data(), &length, input.data(), input.size());
    EVP_PKEY_CTX_free(context);
  } else {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestSignInit(context, nullptr, md, nullptr, key.native());
    EVP_DigestSign(context, nullptr, &length, input.data(), input.size());
    signature.resize(length);
    EVP_DigestSign(context, signature.data(), &length, input.data(), input.size());
    EVP_MD_CTX_free(context);
  }
  signature.resize(length);
  return signature;
}

// A 2048-bit RSA leaf is issued under the intermediate for the digest-signature cases.
TEST_F(CertificateTest, VerifiesRawSignaturesOverDigestsAndMessages) {
  auto rsa = pki::Issue({.commonName = "RSA signer", .organizationalUnit = "TEAMAAAAAA"}, &pki.intermediate,
                        pki::KeyType::RSA2048);
  ASSERT_TRUE(rsa);
  cv::Data checksum(20, 0x5a);  // a SHA-1 sized table-of-contents checksum
  cv::Data digestSignature = SignRaw(rsa->key, EVP_sha1(), true, checksum);
  EXPECT_EQ(VerifySignature(rsa->certificate, "sha1", SignedInput::Digest, checksum, digestSignature), true);
  // The same bytes taken as a message are a different statement.
  EXPECT_EQ(VerifySignature(rsa->certificate, "sha1", SignedInput::Message, checksum, digestSignature), false);
  // Flipping the lowest bit turns the first byte 0x5a into 0x5b, so the digest no longer matches.
  cv::Data other = checksum;
  other[0] ^= 1;
  EXPECT_EQ(VerifySignature(rsa->certificate, "sha1", SignedInput::Digest, other, digestSignature), false);
  // Team A's certificate holds a different key (an EC point), so the RSA signature cannot verify
  // against it.
  EXPECT_EQ(VerifySignature(pki.teamA.certificate, "sha1", SignedInput::Digest, checksum, digestSignature), false);

  cv::Data message = Bytes("signed message");
  // Signed as a message: SHA-256 is applied inside the signer, so verification must also hash.
  cv::Data ecSignature = SignRaw(pki.teamA.key, EVP_sha256(), false, message);
  EXPECT_EQ(VerifySignature(pki.teamA.certificate, "sha256", SignedInput::Message, message, ecSignature), true);
  EXPECT_EQ(VerifySignature(pki.teamA.certificate, "sha256", SignedInput::Message, Bytes("other"), ecSignature), false);

  HVError error;
  // Seven bytes cannot be a 20-byte SHA-1 digest, so the call is refused with errSecParam.
  EXPECT_FALSE(VerifySignature(rsa->certificate, "sha1", SignedInput::Digest, cv::Data(7), digestSignature, &error));
  EXPECT_EQ(error.code(), errSecParam);
  EXPECT_FALSE(VerifySignature(rsa->certificate, "nosuchhash", SignedInput::Message, message, digestSignature));
}

// `sign` returns empty data on failure, which the ASSERT_FALSE below catches.
TEST_F(CertificateTest, CMSSignerStatusCoversSignatureAndTrust) {
  cv::Data content = Bytes("table of contents checksum");
  auto sign = [&](const pki::Identity& leaf) {
    auto identity = pki.signingIdentity(leaf);
    return SignDetached(content, identity.key, identity.certificate, identity.chain).value_or(cv::Data{});
  };
  cv::Data teamSignature = sign(pki.teamA);
  ASSERT_FALSE(teamSignature.empty());

  auto decoded = CMSSignedData::Decode(teamSignature, content);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->signerCount(), 1u);
  // Three certificates are carried: the signer plus its intermediate and anchor, which signerChain
  // links in that order.
  EXPECT_EQ(decoded->certificates().size(), 3u);
  CMSSigner signer = decoded->signerStatus(0, true);
  EXPECT_EQ(signer.status, CMSSignerStatus::Valid);
  EXPECT_EQ(signer.certificate, pki.teamA.certificate);
  std::vector<Certificate> expectedChain{pki.teamA.certificate, pki.intermediate.certificate, pki.anchor.certificate};
  EXPECT_EQ(decoded->signerChain(0), expectedChain);
  // Only one signer exists, so index 1 is past the end.
  EXPECT_EQ(decoded->signerStatus(1, true).status, CMSSignerStatus::InvalidIndex);

  // Changing only the last letter breaks the content digest; trust is not evaluated, so the status
  // comes from the signature alone.
  auto altered = CMSSignedData::Decode(teamSignature, Bytes("table of contents checksun"));
  ASSERT_TRUE(altered);
  EXPECT_EQ(altered->signerStatus(0, false).status, CMSSignerStatus::InvalidSignature);

  auto withoutContent = CMSSignedData::Decode(teamSignature, std::nullopt);
  ASSERT_TRUE(withoutContent);
  EXPECT_EQ(withoutContent->signerStatus(0, false).status, CMSSignerStatus::NeedsDetachedContent);

  // The foreign signature itself is valid; only trust evaluation turns it into InvalidCert, with
  // the trust status in certificateVerifyResult.
  auto foreign = CMSSignedData::Decode(sign(pki.foreignLeaf), content);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->signerStatus(0, false).status, CMSSignerStatus::Valid);
  CMSSigner untrusted = foreign->signerStatus(0, true);
  EXPECT_EQ(untrusted.status, CMSSignerStatus::InvalidCert);
  EXPECT_EQ(untrusted.certificateVerifyResult, errSecNotTrusted);

  HVError error;
  // Half of the DER bytes cannot decode, giving errSecDecode.
  cv::Data truncated(teamSignature.begin(), teamSignature.begin() + teamSignature.size() / 2);
  EXPECT_FALSE(CMSSignedData::Decode(truncated, content, &error));
  EXPECT_EQ(error.code(), errSecDecode);
  // Team B's key does not match team A's certificate, so signing is refused with errSecParam
  // before any signing work.
  EXPECT_FALSE(SignDetached(content, pki.teamB.key, pki.teamA.certificate, {}, &error));
  EXPECT_EQ(error.code(), errSecParam);
}

}  // namespace
}  // namespace cv::security
