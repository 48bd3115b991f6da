// Invalid credentials and injected failures: what the agent and the cloud library must survive.
#include <gtest/gtest.h>

#include "cloudsim/test_client.h"

namespace cloudsim::testing {
namespace {

// A fixture with shortcuts for the two calls most tests probe: a list_apps request through the
// request path, and a post to the commands endpoint.
class FaultsTest : public CloudTest {
 protected:
  cv::Value listApps(const cv::Value& source) { return wire().request("connect/app_mgmt", "list_apps", source); }
  // A reply without parsed JSON becomes a null Value, so the caller always gets a Value to
  // inspect.
  cv::Value commands(const cv::Value& source) {
    return wire().postJSON("/cnp/v1/commands", cv::Value::Dict({{"source", source}})).json.value_or(cv::Value());
  }
};

// Invalidating the account makes every authenticated path (request, ping, commands and poll)
// answer kInvalidCredentials. Logging in again with the same partner token yields a different user
// token, and registering the same hardware under it returns the original device ID, which then
// works with the new token.
TEST_F(FaultsTest, AnInvalidatedAccountGets32004UntilItLogsInAgain) {
  Enrolment device = enrol("expired@example.com", "LOGIN-E", "HW-E");
  ASSERT_TRUE(cloud().invalidateAccount("expired@example.com"));

  EXPECT_EQ(ErrorCodeOf(listApps(device.source)), kInvalidCredentials);
  EXPECT_EQ(ErrorCodeOf(wire().request("connect/user_info", "getInfo", device.source)), kInvalidCredentials);
  EXPECT_EQ(ErrorCodeOf(wire().request("connect/ping", "ping", device.source, cv::Dictionary{})), kInvalidCredentials);
  EXPECT_EQ(ErrorCodeOf(commands(device.source)), kInvalidCredentials);
  EXPECT_EQ(ErrorCodeOf(wire().poll(device.source, 0, 0.0)), kInvalidCredentials);

  cv::Value login = ResultOf(wire().request("connect/login", "connect", Source("HW-E", "LOGIN-E"),
                                            cv::Value::Dict({{"partner_user_token", "LOGIN-E"}})));
  std::string newToken = login.find("user_token") ? login.find("user_token")->stringValue() : "";
  ASSERT_FALSE(newToken.empty());
  EXPECT_NE(newToken, device.userToken);
  cv::Value registered = ResultOf(
      wire().request("connect/app_mgmt", "register_agent", Source("HW-E", newToken), cv::Dictionary{}));
  EXPECT_EQ(registered, cv::Value::Dict({{"device_id", device.deviceID}}));
  EXPECT_TRUE(ResultOf(listApps(Source(device.deviceID, newToken))).isArray());
}

TEST_F(FaultsTest, ARemovedDeviceGets32004AndRegistersAnew) {
  // Removing the device rejects device-scoped calls. A call with an empty device part and the same
  // user token still succeeds, and registering again from the same hardware gets a different
  // device ID.
  Enrolment device = enrol("gone@example.com", "", "HW-G");
  ASSERT_TRUE(cloud().removeDevice(device.deviceID));
  EXPECT_EQ(ErrorCodeOf(listApps(device.source)), kInvalidCredentials);
  EXPECT_EQ(ErrorCodeOf(commands(device.source)), kInvalidCredentials);
  EXPECT_EQ(ErrorCodeOf(wire().request("connect/agent_mgmt", "set_agent_status", device.source,
                                       cv::Value::Dict({{"agent_status", 0}}))),
            kInvalidCredentials);
  // The account itself is still good.
  EXPECT_EQ(ErrorCodeOf(wire().request("connect/user_info", "getInfo", Source("", device.userToken))), 0);
  cv::Value again = ResultOf(
      wire().request("connect/app_mgmt", "register_agent", Source("HW-G", device.userToken), cv::Dictionary{}));
  ASSERT_TRUE(again.find("device_id"));
  EXPECT_NE(*again.find("device_id"), cv::Value(device.deviceID));
}

TEST_F(FaultsTest, AnInjectedServiceErrorCarriesItsDataCodeForItsMethodOnly) {
  Enrolment device = enrol("flaky@example.com");
  // The trailing 2 acts as a use count: list_apps gets the 32005 error twice, getInfo in between
  // is unaffected, and the third list_apps succeeds.
  ASSERT_TRUE(cloud().injectServiceError("connect/app_mgmt", "list_apps", 1003, 2));
  cv::Value expected = cv::Value::Dict(
      {{"error", cv::Value::Dict({{"code", 32005}, {"message", "Service error"}, {"data", cv::Value::Dict({{"code", 1003}})}})}});
  EXPECT_EQ(listApps(device.source), expected);
  EXPECT_EQ(ErrorCodeOf(wire().request("connect/user_info", "getInfo", device.source)), 0);
  EXPECT_EQ(listApps(device.source), expected);
  EXPECT_TRUE(ResultOf(listApps(device.source)).isArray());

  // A rule without a count stays in force across calls, shown by two consecutive ping failures,
  // until clearFaults removes it.
  ASSERT_TRUE(cloud().addFault(cv::Value::Dict({{"service", "connect/ping"}, {"code", 32004}, {"message", "expired"}})));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ErrorCodeOf(wire().request("connect/ping", "ping", device.source, cv::Dictionary{})), kInvalidCredentials);
  }
  ASSERT_TRUE(cloud().clearFaults());
  EXPECT_EQ(ErrorCodeOf(wire().request("connect/ping", "ping", device.source, cv::Dictionary{})), 0);
}

TEST_F(FaultsTest, ADelayedReplyOutlastsAnImpatientClient) {
  Enrolment device = enrol("slow@example.com");
  ASSERT_TRUE(cloud().addFault(cv::Value::Dict(
      {{"kind", "delay"}, {"service", "connect/app_mgmt"}, {"method", "list_apps"}, {"seconds", 3}, {"count", 1}})));
  // A separate client with a 0.5 s read timeout gives up before the 3 s delay ends, so its
  // transport fails, while the shared client still gets an answer afterwards.
  WireClient impatient(cloud().port(), cloud().caFile());
  impatient.setReadTimeout(0.5);
  HTTPReply reply = impatient.postJSON("/cnp/v1/request", cv::Value::Dict({{"service", "connect/app_mgmt"},
                                                                           {"method", "list_apps"},
                                                                           {"source", device.source}}));
  EXPECT_FALSE(reply.transportOK);
  // The delayed request is still answered in the end, and the next one is not delayed.
  EXPECT_TRUE(ResultOf(listApps(device.source)).isArray());
}

TEST_F(FaultsTest, ADroppedReplyEndsTheConnectionWithoutAnswer) {
  Enrolment device = enrol("drop@example.com");
  // A drop rule is keyed by endpoint path rather than service. The request log marks its last
  // entry with fault drop, and the next poll is answered normally because count was 1.
  ASSERT_TRUE(cloud().addFault(cv::Value::Dict({{"kind", "drop"}, {"endpoint", "/cnp/v1/push"}, {"count", 1}})));
  HTTPReply dropped = wire().postJSON("/cnp/v1/push", cv::Value::Dict({{"source", device.source}, {"cursor", 0}}));
  EXPECT_FALSE(dropped.transportOK);
  EXPECT_TRUE(dropped.body.empty());
  cv::Array recorded = cloud().requests();
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(*recorded.back().find("fault"), cv::Value("drop"));
  EXPECT_TRUE(wire().poll(device.source, 0, 0.0).find("cursor"));
}

TEST_F(FaultsTest, HTTPFaultsAndCannedResultsShapeTheReply) {
  Enrolment device = enrol("shape@example.com");
  // Each case gives the expected status, the body size (0 means unchecked) and whether the body
  // parsed as JSON.
  struct Case {
    cv::Value rule;
    int status;
    size_t bodySize;
    bool json;
  };
  std::vector<Case> cases = {
      {cv::Value::Dict({{"kind", "http"}, {"status", 500}, {"body", "oops"}}), 500, 4, false},
      {cv::Value::Dict({{"kind", "http"}, {"status", 200}, {"body", "{\"neither\": 1}"}}), 200, 14, true},
      {cv::Value::Dict({{"kind", "http"}, {"status", 200}, {"body_size", (16 << 20) + 1}}), 200, (16u << 20) + 1, false},
      {cv::Value::Dict({{"kind", "result"}, {"result", cv::Value::Dict({{"not", "an array"}})}}), 200, 0, true},
  };
  for (const auto& c : cases) {
    cv::Value rule = c.rule;
    // Each case is narrowed to list_apps and limited to one use, so the next iteration starts with
    // no rule in force.
    rule["service"] = "connect/app_mgmt";
    rule["method"] = "list_apps";
    rule["count"] = 1;
    ASSERT_TRUE(cloud().addFault(rule));
    HTTPReply reply = wire().postJSON("/cnp/v1/request", cv::Value::Dict({{"service", "connect/app_mgmt"},
                                                                         {"method", "list_apps"},
                                                                         {"source", device.source}}));
    ASSERT_TRUE(reply.transportOK) << Describe(rule);
    EXPECT_EQ(reply.status, c.status) << Describe(rule);
    if (c.bodySize > 0) {
      EXPECT_EQ(reply.body.size(), c.bodySize) << Describe(rule);
    }
    EXPECT_EQ(reply.json.has_value(), c.json) << Describe(rule);
  }
  EXPECT_TRUE(ResultOf(listApps(device.source)).isArray());
  // This rule names only a method, with no service and no count, and the reply is exactly the
  // canned value wrapped under result.
  ASSERT_TRUE(cloud().addFault(cv::Value::Dict({{"kind", "result"}, {"method", "list_apps"}, {"result", 7}})));
  EXPECT_EQ(listApps(device.source), cv::Value::Dict({{"result", 7}}));
}

}  // namespace
}  // namespace cloudsim::testing
