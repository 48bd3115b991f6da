// Enrolment from the bootstrap reply against the local cloud: what reaches Bootstrap.plist and
// Required.plist when the cloud leaves fields out or sends records the agent cannot use.
#include "agent/cloud_setup.h"

#include <gtest/gtest.h>

#include "cloudlink/cloudlink.h"
#include "cloudsim/server.h"
#include "platform/fs/files.h"
#include "platform/serialization/property_list.h"
#include "platform/testing/temporary_root.h"

namespace {

// Each test gets a fresh temporary root, a simulated cloud whose state lives inside that root, and
// the library initialised against the simulator's endpoint with no log callback.
class BootstrapEnrolment : public ::testing::Test {
 protected:
  void SetUp() override {
    cloudsim::ServerOptions options;
    options.stateDir = root.path() + "/state";
    cloud = std::make_unique<cloudsim::Server>(options);
    HVError error;
    ASSERT_TRUE(cloud->start(&error)) << Describe(error);
    const std::string ini = root.path() + "/hvnc.ini";
    ASSERT_TRUE(cv::fs::WriteFileAtomically(ini, cloudsim::HvncIni(cloud->endpoint())));
    ASSERT_TRUE(CNPInitialize(HVNC_LIBRARY_PATH, ini, "7b1e4c2a-9d3f-4e8b-a6c5-1f2e3d4c5b6a", &error, nullptr))
        << Describe(error);
    // The agent folder must exist for Required.plist to be written. Creating it also creates the
    // parent folder that Bootstrap.plist goes in.
    ASSERT_TRUE(cv::fs::CreateDirectories(root("/Library/Application Support/Corvane/agent")));
    // The simulator issues this account's user token, which redeeming a bootstrap for the same
    // account is expected to return.
    userToken = cloud->addAccount("ada@example.com");
  }
  void TearDown() override {
    // The library is finalised before the server stops, so each test starts from an uninitialised
    // library.
    CNPFinalize();
    cloud->stop();
  }

  // A missing or unreadable file becomes an empty Value, so a mismatch fails the comparison
  // instead of the test crashing.
  cv::Value plist(std::string_view path) { return cv::plist::ReadFile(root(path)).value_or(cv::Value()); }

  cv::testing::TemporaryRoot root{"agent-bootstrap"};
  std::unique_ptr<cloudsim::Server> cloud;
  std::string userToken;
};

TEST_F(BootstrapEnrolment, RecordsKeepWhatTheCloudSentAndSkipWhatCannotBeStored) {
  const cv::Value apps = cv::Value::List({
      // Full record.
      cv::Value::Dict({{"app_id", "com.corvane.vpn"}, {"app_url", "https://127.0.0.1/vpn.xar"},
                       {"app_data", cv::Value::Dict({{"plan", "pro"}})}, {"product_name", "VPN"},
                       {"app_version", "2.0"}, {"md5", "00ff"}, {"download_type", 2}, {"install_type", 1}}),
      // Fields left out or null: the module is still required, with what there is.
      cv::Value::Dict({{"app_id", "com.corvane.scan"}, {"app_url", "https://127.0.0.1/scan.xar"},
                       {"app_data", nullptr}, {"md5", nullptr}}),
      // No identifier, or one a property list cannot use as a key: nothing to install.
      cv::Value::Dict({{"app_url", "https://127.0.0.1/anonymous.xar"}, {"app_data", "x"}}),
      cv::Value::Dict({{"app_id", 7}, {"app_url", "https://127.0.0.1/seven.xar"}}),
  });
  // The bootstrap carries a service_id but no login_url, so "extra" should hold only service_id.
  ASSERT_TRUE(cloud->call("add_bootstrap", cv::Value::Dict({{"token", "BOOT-1"}, {"account", "ada@example.com"},
                                                             {"service_id", "SERVICE-1"}, {"apps", apps}})));

  EXPECT_EQ(GetUserTokenFromBootstrap("BOOT-1"), userToken);

  // Only the full record has app_data. The null app_data and the two skipped records add no keys.
  EXPECT_EQ(plist("/Library/Application Support/Corvane/Bootstrap.plist"),
            cv::Value::Dict({{"com.corvane.vpn", cv::Value::Dict({{"plan", "pro"}})},
                             {"extra", cv::Value::Dict({{"service_id", "SERVICE-1"}})}}));
  // Module order follows the reply. The second record keeps only id and url because its other
  // fields were missing or null.
  EXPECT_EQ(plist("/Library/Application Support/Corvane/agent/Required.plist"),
            cv::Value::List({cv::Value::Dict({{"id", "com.corvane.vpn"},
                                              {"name", "VPN"},
                                              {"version", "2.0"},
                                              {"url", "https://127.0.0.1/vpn.xar"},
                                              {"md5", "00ff"},
                                              {"download_type", 2},
                                              {"install_type", 1}}),
                             cv::Value::Dict({{"id", "com.corvane.scan"}, {"url", "https://127.0.0.1/scan.xar"}})}));
}

TEST_F(BootstrapEnrolment, UnknownTokenWritesNothingAndNoUserTokenRegistersNothing) {
  // A token the cloud does not know yields no user token and, as the next checks show, no files.
  EXPECT_EQ(GetUserTokenFromBootstrap("BOOT-UNKNOWN"), std::nullopt);
  EXPECT_FALSE(cv::fs::Exists(root("/Library/Application Support/Corvane/Bootstrap.plist")));
  EXPECT_FALSE(cv::fs::Exists(root("/Library/Application Support/Corvane/agent/Required.plist")));

  // Without a user token GetDeviceIdentifier returns before any request, so the simulator records
  // no register_agent call.
  EXPECT_EQ(GetDeviceIdentifier(std::nullopt, "BOOT-1"), std::nullopt);
  EXPECT_TRUE(cloud->requests("connect/app_mgmt", "register_agent").empty());
  // The bootstrap token is optional for registration. With a valid user token alone, one device is
  // registered for the account.
  const std::optional<std::string> device = GetDeviceIdentifier(userToken, std::nullopt);
  ASSERT_TRUE(device);
  EXPECT_EQ(cloud->devices("ada@example.com").size(), 1u);
}

}  // namespace
