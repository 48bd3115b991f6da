/*
 * Checks that the daemon's launch job, turned into a dictionary, equals one built by hand, with
 * the program and log paths resolved under a temporary root.
 */
#include "accounts/credentials_job.h"

#include <gtest/gtest.h>

#include "platform/testing/temporary_root.h"

namespace {

TEST(CredentialsDaemonJobTest, DescribesTheDaemonUnderTheCurrentRoot) {
  // The root stays in place for the whole test, so root(...) here and the path lookups inside the
  // job resolve against the same directory.
  cv::testing::TemporaryRoot root("corvane-credentials-job");
  const cv::Value serviceOptions = cv::Value::Dict({{"ResetAtClose", false}, {"HideUntilCheckIn", true}});
  const std::string log = root("/Library/Logs/Corvane/agent/com.corvane.credentials.log");
  const cv::Dictionary expected = {
      {"Label", "com.corvane.credentials"},
      {"Program", root("/Library/Corvane/Hub/Agent/cvcredentialsd")},
      {"KeepAlive", true},
      {"StandardOutPath", log},
      {"StandardErrorPath", log},
      {"MachServices", cv::Dictionary{{"com.corvane.agent-credentials", serviceOptions},
                                      {"com.corvane.agent-credentials-internal", serviceOptions}}},
  };
  // Comparing whole values means an extra or a missing key in the job fails the test as surely as
  // a wrong value.
  EXPECT_EQ(cv::Value(HVCredentialsDaemonJob().dictionary()), cv::Value(expected));
}

}  // namespace
