// The admin API: its guard, its parameter checks, and the client used by cloudsimctl.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include "cloudsim/admin_client.h"
#include "cloudsim/test_client.h"
#include "platform/serialization/json.h"

namespace cloudsim::testing {
namespace {

class AdminTest : public CloudTest {
 protected:
  // Posts straight through httplib rather than through AdminClient, so tests can send any headers,
  // including none or wrong ones. When the transport fails, only transportOK is set and status
  // keeps its default.
  HTTPReply adminPost(const std::string& path, const std::string& body, const httplib::Headers& headers) {
    httplib::SSLClient client("127.0.0.1", cloud().port());
    client.set_ca_cert_path(cloud().caFile());
    client.enable_server_certificate_verification(true);
    httplib::Result result = client.Post(path, headers, body, "application/json");
    HTTPReply reply;
    reply.transportOK = static_cast<bool>(result);
    if (result) {
      reply.status = result->status;
      reply.body = result->body;
      reply.json = cv::json::Parse(reply.body);
    }
    return reply;
  }
};

TEST_F(AdminTest, TheAdminAPIRefusesCallsWithoutTheToken) {
  const std::string body = R"({"email": "intruder@example.com"})";
  // Each wrong form of credential gets 401: no header, a wrong token, an empty token, and the
  // right token under the Basic scheme.
  EXPECT_EQ(adminPost("/admin/add_account", body, {}).status, 401);
  EXPECT_EQ(adminPost("/admin/add_account", body, {{"X-Admin-Token", "guess"}}).status, 401);
  EXPECT_EQ(adminPost("/admin/add_account", body, {{"X-Admin-Token", ""}}).status, 401);
  EXPECT_EQ(adminPost("/admin/add_account", body, {{"Authorization", "Basic " + cloud().adminToken()}}).status, 401);
  // The refused add_account calls must not have created any account.
  EXPECT_EQ(cloud().call("accounts")->find("accounts")->size(), 0u);

  EXPECT_EQ(adminPost("/admin/add_account", body, {{"X-Admin-Token", cloud().adminToken()}}).status, 200);
  // The token is also accepted as a Bearer authorization, here with an empty body.
  EXPECT_EQ(adminPost("/admin/accounts", "", {{"Authorization", "Bearer " + cloud().adminToken()}}).status, 200);
  // The token is a secret of the state folder: only its owner reads it.
  struct stat info {};
  ASSERT_EQ(::stat(AdminTokenFile(cloud().options().stateDir).c_str(), &info), 0);
  // Only the permission bits are compared: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(AdminTest, BadAdminCallsAreRefusedWithTheirReason) {
  Enrolment device = enrol("admin@example.com", "LOGIN-A");
  struct Case {
    std::string operation;
    cv::Value parameters;
    int64_t status;
  };
  // Each row gives an operation, parameters that must be refused and the HTTP status expected as
  // the error code. 404 is for an unknown operation or a missing referenced object. 409 is for an
  // email, login token or user token already held by the enrolled account. 400 is for wrong types
  // or missing fields.
  std::vector<Case> cases = {
      {"explode", {}, 404},
      {"add_account", cv::Value::Dict({{"email", 5}}), 400},
      {"add_account", cv::Value::Dict({{"email", "admin@example.com"}}), 409},
      {"add_account", cv::Value::Dict({{"login_token", "LOGIN-A"}}), 409},
      {"add_account", cv::Value::Dict({{"user_token", device.userToken}}), 409},
      {"add_account", cv::Value::Dict({{"login_tokens", cv::Value::List({1})}}), 400},
      {"add_bootstrap", cv::Value::Dict({{"account", "admin@example.com"}}), 400},
      {"add_bootstrap", cv::Value::Dict({{"token", "B"}, {"account", "nobody"}}), 404},
      {"push_event", cv::Value::Dict({{"device", "nope"}, {"name", "x"}}), 404},
      {"push_event", cv::Value::Dict({{"device", device.deviceID}}), 400},
      {"push_event", cv::Value::Dict({{"name", "x"}}), 400},
      {"assign", cv::Value::Dict({{"app", cv::Value::Dict({{"app_id", "a"}})}}), 400},
      {"assign", cv::Value::Dict({{"device", device.deviceID}}), 400},
      {"invalidate", cv::Dictionary{}, 400},
      {"add_fault", cv::Value::Dict({{"kind", "nap"}}), 400},
      {"settings", cv::Value::Dict({{"poll_seconds", -1}}), 400},
      {"requests", cv::Value::Dict({{"since", "yesterday"}}), 400},
      {"accounts", cv::Value::List({}), 400},
  };
  for (const auto& c : cases) {
    HVError error;
    // Failures print the operation and its parameters, so a broken row can be found directly.
    EXPECT_FALSE(cloud().call(c.operation, c.parameters, &error)) << c.operation << " " << Describe(c.parameters);
    EXPECT_EQ(error.code(), c.status) << c.operation << " " << Describe(c.parameters) << ": " << Describe(error);
  }
  // A body that is not JSON is refused with 400; this needs the raw helper, because the client
  // always serializes valid JSON.
  HTTPReply reply = adminPost("/admin/accounts", "{not json", {{"X-Admin-Token", cloud().adminToken()}});
  EXPECT_EQ(reply.status, 400);
}

TEST_F(AdminTest, TheAdminClientReachesTheCloudThroughItsStateFolder) {
  HVError error;
  // The client is built only from endpoint.json and admin.token in the state folder.
  auto client = AdminClient::ForStateDir(cloud().options().stateDir, &error);
  ASSERT_TRUE(client) << Describe(error);
  std::string token = client->addAccount("remote@example.com", {"LOGIN-R"});
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(cloud().call("accounts")->find("accounts")->size(), 1u);

  std::string package = "XAR!package-bytes";
  ASSERT_TRUE(client->putFile("modules/com.corvane.vpn-2.0.xar",
                              std::span(reinterpret_cast<const uint8_t*>(package.data()), package.size()), &error))
      << Describe(error);
  // The stored package is then served back byte for byte on the device-facing side under the same
  // relative path.
  EXPECT_EQ(wire().get("/modules/com.corvane.vpn-2.0.xar").body, package);
  // A path that climbs out of the files folder is refused with 400.
  EXPECT_FALSE(client->putFile("a/../../b", std::span<const uint8_t>(), &error));
  EXPECT_EQ(error.code(), 400);

  EXPECT_FALSE(client->call("explode", {}, &error));
  EXPECT_EQ(error.code(), 404);
  // The same endpoint with a wrong token shows that the client turns the 401 refusal into the
  // error code.
  AdminClient wrongToken(client->endpoint(), "wrong");
  EXPECT_FALSE(wrongToken.call("accounts", {}, &error));
  EXPECT_EQ(error.code(), 401);
}

TEST_F(AdminTest, ResetForgetsAccountsDevicesAndRecordings) {
  Enrolment device = enrol("reset@example.com");
  ASSERT_TRUE(cloud().reset());
  // After reset, the enrolled device's user token no longer authorizes, and both the accounts and
  // the recordings are empty.
  EXPECT_EQ(ErrorCodeOf(wire().request("connect/app_mgmt", "list_apps", device.source)), kInvalidCredentials);
  EXPECT_EQ(cloud().call("accounts")->find("accounts")->size(), 0u);
  EXPECT_EQ(cloud().requests("connect/app_mgmt", "register_agent").size(), 0u);
}

}  // namespace
}  // namespace cloudsim::testing
