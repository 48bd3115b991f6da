/*
 * Checks HVCertificate against certificates from the shared test PKI. An EC P-256 leaf issued
 * under the intermediate must read back its DER bytes, subject fields, validity, email, digests
 * and key data unchanged. Inputs that are nil, empty or not a certificate must give nil.
 */
#include "modules/certificate.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tools/pki/test_pki.h"

namespace {

TEST(HVCertificateTest, FieldsOfASigningCertificate) {
  const cv::pki::TestPKI& pki = cv::pki::TestPKI::Shared();
  cv::pki::CertificateRequest request;
  request.commonName = "Corvane Module Signing";
  request.organizationalUnit = "TEAMCCCCCC";
  request.organization = "Corvane";
  request.emailAddresses = {"signing@corvane.example"};
  request.notBefore = cv::Date{1600000000};
  request.notAfter = cv::Date{1900000000};
  auto identity = cv::pki::Issue(request, &pki.intermediate, cv::pki::KeyType::ECP256);
  ASSERT_TRUE(identity);

  auto certificate = HVCertificate::initWithData(identity->certificate.der());
  ASSERT_TRUE(certificate);
  EXPECT_EQ(certificate->certificateData(), identity->certificate.der());
  EXPECT_EQ(certificate->commonName(), "Corvane Module Signing");
  EXPECT_EQ(certificate->organizationalUnitName(), "TEAMCCCCCC");
  EXPECT_EQ(certificate->validFrom(), cv::Date{1600000000});
  EXPECT_EQ(certificate->validUntil(), cv::Date{1900000000});
  EXPECT_EQ(certificate->emailAddresses(), std::vector<std::string>{"signing@corvane.example"});
  EXPECT_EQ(certificate->SHA1(), identity->certificate.sha1());
  EXPECT_EQ(certificate->SHA1().size(), 20u);
  EXPECT_EQ(certificate->SHA256().size(), 32u);
  EXPECT_EQ(certificate->publicKeyData(), identity->certificate.publicKeyData());
  EXPECT_EQ(certificate->publicKeyData().size(), 65u);  // an uncompressed P-256 point
  EXPECT_FALSE(certificate->publicKey().empty());

  // The serial number as upper-case hexadecimal bytes.
  cv::Data serial = identity->certificate.serialNumber();
  auto text = certificate->serialNumber();
  ASSERT_TRUE(text);
  // Each byte gives two hex digits plus one space between neighbours, so a 3-byte serial gives 8
  // characters.
  EXPECT_EQ(text->size(), serial.size() * 3 - 1);
  EXPECT_EQ(text->find_first_not_of("0123456789ABCDEF "), std::string::npos);

  // allValues keeps the platform's shape: validity as seconds since 2001.
  const cv::Value& notBefore = certificate->allValues().at(std::string(kHVCertificateNotBeforeKey));
  ASSERT_TRUE(notBefore.dictionary());
  EXPECT_EQ(notBefore.dictionary()->at("type").stringValue(), "number");
  // 1600000000 - 978307200 = 621692800, the reference-date shift applied when allValues is built.
  EXPECT_EQ(notBefore.dictionary()->at("value").real(), 1600000000.0 - 978307200.0);
}

TEST(HVCertificateTest, NilForNilAndForBytesThatAreNotACertificate) {
  EXPECT_FALSE(HVCertificate::initWithCertificate(std::nullopt));
  EXPECT_FALSE(HVCertificate::initWithData({}));
  // Bytes that FromDER does not accept as one certificate must also give nil rather than a partly
  // filled object.
  EXPECT_FALSE(HVCertificate::initWithData(cv::Data{0x30, 0x03, 0x02, 0x01, 0x01}));

  auto anchor = HVCertificate::initWithCertificate(cv::pki::TestPKI::Shared().anchor.certificate);
  ASSERT_TRUE(anchor);
  // The anchor certificate carries no organisational unit and no email, so both accessors report
  // absence rather than failing.
  EXPECT_FALSE(anchor->organizationalUnitName());
  EXPECT_TRUE(anchor->emailAddresses().empty());
}

}  // namespace
