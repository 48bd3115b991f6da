/*
 * Checks the status table against the platform's messages for a sample of code-signing and trust
 * codes, the "OSStatus <n>" fallback for an unknown status, and that OSStatusError keeps the
 * domain and code and prefixes the message.
 */
#include "platform/security/os_status.h"

#include <gtest/gtest.h>

namespace cv::security {
namespace {

TEST(OSStatusTest, KnownStatusesHaveThePlatformMessages) {
  // Raw numbers are used rather than enumerators, so the table is checked by numeric value.
  const std::pair<OSStatus, const char*> cases[] = {
      {-67062, "code object is not signed at all"},
      {-67061, "invalid signature (code or signature have been modified)"},
      {-67050, "code failed to satisfy specified code requirement(s)"},
      {-67065, "host has no guest with the requested attributes"},
      {-67068, "cannot find code object on disk"},
      {-67063, "code identity has been invalidated"},
      {-67054, "a sealed resource is missing or invalid"},
      {-67052, "invalid or corrupted code requirement(s)"},
      {-66997, "a Team Identifier is wrong or inappropriate"},
      {-67694, "An invalid value was detected."},
      {-67843, "The trust policy was not trusted."},
  };
  for (const auto& [status, message] : cases) {
    EXPECT_EQ(CopyErrorMessageString(status), message) << status;
  }
}

TEST(OSStatusTest, UnknownStatusNamesTheNumber) {
  EXPECT_FALSE(ErrorMessage(12345).has_value());
  EXPECT_EQ(CopyErrorMessageString(12345), "OSStatus 12345");
}

TEST(OSStatusTest, ErrorCarriesDomainCodeAndPrefixedMessage) {
  HVError error = OSStatusError(errSecCSUnsigned, "SecStaticCodeCheckValidity: ");
  EXPECT_TRUE(error.is(kHVOSStatusErrorDomain, -67062));
  // The prefix is joined exactly as given, so the caller supplies the separating ": ".
  EXPECT_EQ(error.localizedDescription(), "SecStaticCodeCheckValidity: code object is not signed at all");
}

}  // namespace
}  // namespace cv::security
