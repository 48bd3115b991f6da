/*
 * Checks the error type from the outside. localizedDescription uses a string stored under the
 * description key and otherwise builds a sentence from the domain and code. Posix errors attach a
 * file path only when given one, and an underlying error is stored as an independent copy.
 * Describe and the "%@" conversion of cv::Format give the same text, and HVSetError writes only
 * through a non-null out pointer.
 */
#include "platform/core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/core/format.h"

namespace {

TEST(ErrorTest, DescriptionComesFromUserInfoElseFromDomain) {
  const HVError described = HVError::WithDescription("com.corvane.keychain.error", 4, "Keychain locked");
  EXPECT_EQ(described.domain(), "com.corvane.keychain.error");
  EXPECT_EQ(described.code(), 4);
  EXPECT_EQ(described.localizedDescription(), "Keychain locked");

  // The POSIX domain gets the system's message for the code after the fixed sentence. Any other
  // domain gets the domain and code in parentheses instead, as the next check shows.
  EXPECT_EQ(HVError::Posix(ENOENT).localizedDescription(),
            "The operation couldn’t be completed. No such file or directory");
  EXPECT_EQ(HVError("xar.errors", 12).localizedDescription(),
            "The operation couldn’t be completed. (xar.errors error 12.)");

  // A description that is not a string is ignored.
  HVError odd("xar.errors", 1, {{std::string(kHVLocalizedDescriptionKey), cv::Value(5)}});
  EXPECT_EQ(odd.localizedDescription(), "The operation couldn’t be completed. (xar.errors error 1.)");
}

TEST(ErrorTest, PosixErrorsNameTheirFile) {
  const HVError error = HVError::Posix(EACCES, "/Library/x.plist");
  // is() needs both the domain and the code to match. The same code under another domain, or
  // another code under the same domain, gives false.
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, EACCES));
  EXPECT_FALSE(error.is(kHVPOSIXErrorDomain, ENOENT));
  EXPECT_FALSE(error.is(kHVCocoaErrorDomain, EACCES));
  ASSERT_NE(error.userInfo().find(kHVFilePathErrorKey), error.userInfo().end());
  EXPECT_EQ(error.userInfo().at(std::string(kHVFilePathErrorKey)), cv::Value("/Library/x.plist"));
  // Without a path argument nothing is added, so the user info of a plain Posix error is empty.
  EXPECT_TRUE(HVError::Posix(EACCES).userInfo().empty());
}

TEST(ErrorTest, UnderlyingErrorIsKeptByValue) {
  HVError outer("NSPOSIXErrorDomain", 22, {{"out", "text"}, {"err", ""}});
  {
    HVError inner = HVError::Posix(ENOENT, "/bin/launchctl");
    outer.setUnderlyingError(inner);
    inner = HVError("other", 1);  // changing the original later does not reach the copy
  }
  ASSERT_NE(outer.underlyingError(), nullptr);
  EXPECT_TRUE(outer.underlyingError()->is(kHVPOSIXErrorDomain, ENOENT));
  // A default-constructed error has no underlying error and reports a null pointer rather than an
  // empty error.
  EXPECT_EQ(HVError().underlyingError(), nullptr);

  // Copies share nothing mutable: replacing the underlying error of one leaves the other.
  HVError copy = outer;
  copy.setUnderlyingError(HVError("third", 3));
  EXPECT_TRUE(outer.underlyingError()->is(kHVPOSIXErrorDomain, ENOENT));

  // The expected text lists "err" before "out" and puts the underlying error last, printed in full
  // with its own domain, code, description and user info nested inside the outer braces. An empty
  // value prints as nothing after "=".
  EXPECT_EQ(Describe(outer),
            "Error Domain=NSPOSIXErrorDomain Code=22 \"The operation couldn’t be completed. Invalid argument\" "
            "UserInfo={err=, out=text, NSUnderlyingError=Error Domain=NSPOSIXErrorDomain Code=2 "
            "\"The operation couldn’t be completed. No such file or directory\" "
            "UserInfo={NSFilePath=/bin/launchctl}}");
}

TEST(ErrorTest, DescribeMatchesThePlatformShape) {
  const HVError error = HVError::WithDescription("com.agent.upgrade.error", -3, "Bad checksum");
  EXPECT_EQ(Describe(error),
            "Error Domain=com.agent.upgrade.error Code=-3 \"Bad checksum\" "
            "UserInfo={NSLocalizedDescription=Bad checksum}");
  // The "%@" conversion on an HVError yields exactly its Describe text, so log lines and Describe
  // agree.
  EXPECT_EQ(cv::Format("Failed: %@", error), "Failed: " + Describe(error));
}

TEST(ErrorTest, SetErrorIgnoresAMissingOutParameter) {
  // A null out pointer must be accepted and leave nothing behind. Only the second call, with a
  // real target, may store the error.
  HVSetError(nullptr, HVError("x", 1));
  HVError out;
  HVSetError(&out, HVError("x", 2));
  EXPECT_EQ(out.code(), 2);
}

}  // namespace
