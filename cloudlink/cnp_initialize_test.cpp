/*
 * Checks how CNPInitialize reports failures and that it initializes only once, against a local
 * test environment. The first test tries six unusable library or configuration pairs. Each must
 * fail with the expected code, name the offending file in its description, and leave requests
 * failing as not initialized. The second test initializes, refuses a second initialization, checks
 * the level prefix on log lines, then finalizes and initializes again.
 */
#include "cloudlink/cnp_initialize.h"

#include <gtest/gtest.h>

#include "cloudlink/cnp_error.h"
#include "cloudlink/cnp_request.h"
#include "cloudlink/testing/cloud_fixture.h"
#include "platform/fs/files.h"

namespace {

using cnp::testing::CloudTestEnvironment;

class CNPInitializeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env.ok()) << env.problem(); }
  CloudTestEnvironment env;
};

TEST_F(CNPInitializeTest, UnusableComponentOrConfigurationFailsNamingTheFile) {
  const std::string root = env.root();
  const std::string goodIni = env.writeIni();
  // A file that exists but is not a loadable library.
  ASSERT_TRUE(cv::fs::WriteFileAtomically(root + "/text.so", std::string_view("not a library")));
  // A configuration with a cloud section but no endpoint.
  ASSERT_TRUE(cv::fs::WriteFileAtomically(root + "/no-endpoint.ini", std::string_view("[cloud]\n")));
  ASSERT_TRUE(cv::fs::WriteFileAtomically(root + "/bad-ca.pem", std::string_view("no certificate here")));
  // The configuration is readable, but its CA file holds no certificate. The error must therefore
  // name the pem file, not the ini that points to it.
  ASSERT_TRUE(cv::fs::WriteFileAtomically(
      root + "/bad-ca.ini", "[cloud]\nendpoint = https://127.0.0.1:1\nca_file = " + root + "/bad-ca.pem\n"));

  struct Case {
    std::string library;
    std::string config;
    int code;
    std::string named;
  } cases[] = {
      {root + "/missing/libhvnc.so", goodIni, kCNPLibraryErrorLoadFailed, root + "/missing/libhvnc.so"},
      {root + "/text.so", goodIni, kCNPLibraryErrorLoadFailed, root + "/text.so"},
      {EMPTY_MODULE_PATH, goodIni, kCNPLibraryErrorLoadFailed, EMPTY_MODULE_PATH},
      {HVNC_LIBRARY_PATH, root + "/missing/hvnc.ini", kCNPLibraryErrorConfiguration, root + "/missing/hvnc.ini"},
      {HVNC_LIBRARY_PATH, root + "/no-endpoint.ini", kCNPLibraryErrorConfiguration, root + "/no-endpoint.ini"},
      {HVNC_LIBRARY_PATH, root + "/bad-ca.ini", kCNPLibraryErrorConfiguration, root + "/bad-ca.pem"},
  };
  for (const auto& c : cases) {
    // A fresh error for each case, so a code left from the previous case cannot satisfy the
    // checks.
    HVError error;
    EXPECT_FALSE(CNPInitialize(c.library, c.config, "client", &error, nullptr)) << c.library << " " << c.config;
    EXPECT_TRUE(error.is(CNPLibraryErrorDomain, c.code)) << Describe(error);
    EXPECT_NE(error.localizedDescription().find(c.named), std::string::npos) << Describe(error);
    // Nothing is left half-initialized.
    EXPECT_FALSE(CNPRequest::sharedInstance().askService("connect/ping", "ping", &error));
    EXPECT_TRUE(error.is(CNPLibraryErrorDomain, kCNPLibraryErrorNotInitialized));
  }
}

TEST_F(CNPInitializeTest, InitializesOnceUntilFinalizedAndLogsWithLevelIndexes) {
  HVError error;
  ASSERT_TRUE(env.initialize(HVNC_LIBRARY_PATH, "", &error)) << Describe(error);
  // This configuration is valid, so the failure can only come from the once-only check.
  EXPECT_FALSE(CNPInitialize(HVNC_LIBRARY_PATH, env.writeIni(), "client", &error, nullptr));
  EXPECT_TRUE(error.is(CNPLibraryErrorDomain, kCNPLibraryErrorAlreadyInitialized));
  EXPECT_TRUE(CNPRequest::sharedInstance().askService("connect/ping", "ping", &error)) << Describe(error);

  auto lines = env.logLines();
  ASSERT_FALSE(lines.empty());
  // The first logged line is the info-level (2) initialization message with the configured
  // endpoint.
  EXPECT_EQ(lines[0], "2: Cloud library initialized for " + env.server().endpoint());
  // Every line must start with one digit from 0 to 4 and a colon, the level index the log callback
  // receives.
  for (const auto& line : lines) EXPECT_TRUE(line[0] >= '0' && line[0] <= '4' && line[1] == ':') << line;

  CNPFinalize();
  EXPECT_FALSE(CNPRequest::sharedInstance().askService("connect/ping", "ping", &error));
  EXPECT_TRUE(error.is(CNPLibraryErrorDomain, kCNPLibraryErrorNotInitialized));
  // After finalization, initializing again is allowed and requests work once more.
  ASSERT_TRUE(CNPInitialize(HVNC_LIBRARY_PATH, env.writeIni(), "client", &error, nullptr)) << Describe(error);
  EXPECT_TRUE(CNPRequest::sharedInstance().askService("connect/ping", "ping", &error)) << Describe(error);
}

}  // namespace
