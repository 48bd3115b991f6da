/*
 * Tests for the hvnc.ini reader. The first test parses a full file with comments, sections and
 * defaults. The second runs a table of rejected files, each of which must give a configuration
 * error naming both the ini path and the fault. The third resolves a relative ca_file beside a
 * real ini on disk and checks the error for a missing ini.
 */
#include "cloudlink/hvnc_ini.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "cloudlink/cnp_error.h"
#include "platform/fs/files.h"

namespace {

// The text mixes ';' and '#' trailing comments, leading spaces and a key with no spaces round '='.
// It also has an unknown key that must not fail the parse and a [future] section whose endpoint
// must not replace the one from [cloud].
TEST(HvncIni, ReadsEveryKeyWithCommentsAndDefaults) {
  auto settings = ParseHvncIni(
      "; cloud connection\n"
      "[cloud]\n"
      "endpoint = https://127.0.0.1:8443/     ; base URL\n"
      "connect_timeout_ms=2500\n"
      "unknown_key = kept quiet\n"
      "\n"
      "[push]\n"
      "  poll_seconds = 7   # short polls\n"
      "[future]\n"
      "endpoint = https://ignored\n",
      "/etc/hvnc.ini");
  ASSERT_TRUE(settings);
  // The trailing slash written in the file is gone from the parsed endpoint.
  EXPECT_EQ(settings->endpoint, "https://127.0.0.1:8443");
  EXPECT_EQ(settings->connectTimeoutMs, 2500u);
  EXPECT_EQ(settings->pollSeconds, 7u);
  // max_backoff_seconds appears nowhere in the text, so the default of 30 stands.
  EXPECT_EQ(settings->maxBackoffSeconds, 30u);
  EXPECT_FALSE(settings->caFile);
}

// Each case pairs a bad file with a piece of text that the error description must contain, such as
// the line number of an unparsable line or the name of the key with a bad value.
TEST(HvncIni, RejectsBadFilesNamingTheFileAndTheFault) {
  struct Case {
    const char* text;
    const char* fault;
  } cases[] = {
      {"[cloud]\n", "no endpoint"},
      {"endpoint = https://host\n", "no endpoint"},  // outside [cloud]
      {"[cloud]\nendpoint = http://127.0.0.1:80\n", "not an https URL"},
      {"[cloud]\nendpoint = https://\n", "not an https URL"},
      {"[cloud]\nendpoint = https://h\njust words\n", "line 3"},
      {"[cloud\nendpoint = https://h\n", "line 1"},
      {"[cloud]\nendpoint = https://h\nconnect_timeout_ms = 0\n", "connect_timeout_ms"},
      {"[cloud]\nendpoint = https://h\n[push]\npoll_seconds = 12s\n", "poll_seconds"},
      {"[cloud]\nendpoint = https://h\n[push]\nmax_backoff_seconds = -1\n", "max_backoff_seconds"},
      {"[cloud]\nendpoint = https://h\nca_file = /nonexistent/ca.pem\n", "/nonexistent/ca.pem"},
  };
  for (const auto& c : cases) {
    HVError error;
    // The path is passed only so that messages can name it; the test expects it in every
    // description.
    EXPECT_FALSE(ParseHvncIni(c.text, "/opt/agent/hvnc.ini", &error)) << c.text;
    EXPECT_TRUE(error.is(CNPLibraryErrorDomain, kCNPLibraryErrorConfiguration)) << c.text;
    EXPECT_NE(error.localizedDescription().find("/opt/agent/hvnc.ini"), std::string::npos) << c.text;
    // On failure the whole description is printed, so a mismatch in the fault text shows what was
    // reported instead.
    EXPECT_NE(error.localizedDescription().find(c.fault), std::string::npos) << error.localizedDescription();
  }
}

TEST(HvncIni, ResolvesRelativeCAFilesBesideTheIniAndReportsMissingFiles) {
  char pattern[] = "/tmp/hvnc-ini-XXXXXX";
  // mkdtemp replaces the XXXXXX in pattern in place, so pattern then holds the created folder's
  // name.
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::string folder = pattern;
  ASSERT_TRUE(cv::fs::WriteFileAtomically(folder + "/ca.pem", std::string_view("pem")));
  ASSERT_TRUE(cv::fs::WriteFileAtomically(folder + "/hvnc.ini",
                                          std::string_view("[cloud]\nendpoint = https://h\nca_file = ca.pem\n")));
  auto settings = ReadHvncIni(folder + "/hvnc.ini");
  ASSERT_TRUE(settings);
  // The relative "ca.pem" from the ini comes back joined to the ini's folder.
  EXPECT_EQ(settings->caFile, folder + "/ca.pem");

  HVError error;
  EXPECT_FALSE(ReadHvncIni(folder + "/missing.ini", &error));
  EXPECT_NE(error.localizedDescription().find(folder + "/missing.ini"), std::string::npos);
  // A missing ini must carry the POSIX ENOENT as its underlying error, beside the configuration
  // error.
  EXPECT_TRUE(error.underlyingError() && error.underlyingError()->is(kHVPOSIXErrorDomain, ENOENT));
  cv::fs::RemoveTree(folder);
}

}  // namespace
