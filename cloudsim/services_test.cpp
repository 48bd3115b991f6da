// Reply shapes of every service the suite calls, spoken on the wire as the cloud library does.
#include <gtest/gtest.h>

#include "cloudsim/test_client.h"
#include "platform/fs/files.h"
#include "tools/tls/tls_test_ca.h"

namespace cloudsim::testing {
namespace {

// Adds nothing to CloudTest. Every test below uses the inherited cloud(), wire(), admin(), enrol()
// and restart() helpers, and a fresh fixture per test keeps their state apart.
class ServicesTest : public CloudTest {};

// This entry goes into add_bootstrap and is expected back unchanged in the retrieve reply, so any
// field the server rewrote or dropped would break the equality check.
const cv::Value kBootstrapApp = cv::Value::Dict({{"app_id", "com.corvane.protmac"},
                                                 {"app_data", cv::Value::Dict({{"license", "L-1"}})},
                                                 {"app_url", "https://127.0.0.1/modules/protmac.xar"},
                                                 {"app_version", "2.1.0"},
                                                 {"product_name", "Protection"},
                                                 {"md5", "0123456789abcdef0123456789abcdef"},
                                                 {"download_type", 1},
                                                 {"install_type", 1}});

cv::Value AppRecord(const std::string& appID, const std::string& version) {
  return cv::Value::Dict({{"app_id", appID},
                          {"enable", 1},
                          {"url", "https://127.0.0.1/" + appID + ".xar"},
                          {"latest_version", version},
                          {"md5", "0123456789abcdef0123456789abcdef"},
                          {"product_name", appID},
                          {"download_type", 1},
                          {"install_type", 1}});
}

TEST_F(ServicesTest, BootstrapRetrieveAnswersAppsLinksAndTheAccountsToken) {
  // This reply's user_token is what retrieve must hand back for BOOT-1, because that bootstrap
  // names this account.
  cv::Value account = admin("add_account", cv::Value::Dict({{"email", "boot@example.com"}}));
  admin("add_bootstrap", cv::Value::Dict({{"token", "BOOT-1"},
                                          {"account", "boot@example.com"},
                                          {"apps", cv::Value::List({kBootstrapApp})},
                                          {"login_url", "https://login.example/bootstrap"},
                                          {"service_id", "svc-7"}}));
  // No account, apps or service_id is given here. The expected reply for BOOT-ANON then holds
  // login_url alone, so keys that were never set are left out rather than sent empty.
  admin("add_bootstrap", cv::Value::Dict({{"token", "BOOT-ANON"}, {"login_url", "https://login.example/x"}}));
  cv::Value message = cv::Value::Dict(
      {{"bootstrap_token", "BOOT-1"}, {"device_os", "osx"}, {"device_os_arch", "x64"}, {"device_os_version", "10.15.7"}});

  cv::Value result = ResultOf(wire().request("connect/app_bootstrap", "retrieve", Source("PLATFORM-UUID", "BOOT-1"), message));
  EXPECT_EQ(result, cv::Value::Dict({{"apps", cv::Value::List({kBootstrapApp})},
                                     {"login_url", "https://login.example/bootstrap"},
                                     {"service_id", "svc-7"},
                                     {"user_token", *account.find("user_token")}}));

  message["bootstrap_token"] = "BOOT-ANON";
  result = ResultOf(wire().request("connect/app_bootstrap", "retrieve", Source("PLATFORM-UUID", "BOOT-ANON"), message));
  EXPECT_EQ(result, cv::Value::Dict({{"login_url", "https://login.example/x"}}));

  // Both the message and the source carry the unknown token, so the lookup fails whichever of the
  // two the server reads.
  message["bootstrap_token"] = "NOPE";
  EXPECT_EQ(ErrorCodeOf(wire().request("connect/app_bootstrap", "retrieve", Source("P", "NOPE"), message)),
            kUnknownBootstrapToken);
}

TEST_F(ServicesTest, LoginExchangesALoginTokenForTheUserToken) {
  std::string user = cloud().addAccount("user@example.com", {"LOGIN-U"});
  // An empty email with the third argument true makes the account that login later reports as
  // anonymous.
  std::string partner = cloud().addAccount("", {"LOGIN-P"}, true);
  ASSERT_FALSE(user.empty());
  // The token goes into the source only when it is a string. So login(5) sends an empty source
  // token with a number as partner_user_token.
  auto login = [&](const cv::Value& token) {
    return wire().request("connect/login", "connect", Source("PLATFORM-UUID", token.isString() ? *token.string() : ""),
                          cv::Value::Dict({{"partner_user_token", token},
                                           {"partner_id", "com.corvane"},
                                           {"device_id", "PLATFORM-UUID"},
                                           {"app_id", "com.corvane.agent"}}));
  };
  EXPECT_EQ(ResultOf(login("LOGIN-U")), cv::Value::Dict({{"user_token", user}, {"anonymous", false}}));
  EXPECT_EQ(ResultOf(login("LOGIN-P")), cv::Value::Dict({{"user_token", partner}, {"anonymous", true}}));
  EXPECT_EQ(ErrorCodeOf(login("LOGIN-X")), kUnknownLoginToken);
  // A non-string token is rejected as invalid params, not as an unknown login token.
  EXPECT_EQ(ErrorCodeOf(login(5)), kInvalidParams);
}

// The hardware id in the source decides the device. HW-A again keeps its device_id, while HW-B
// under the same user gets a new one.
TEST_F(ServicesTest, RegisteringTheSameMachineAgainKeepsItsDeviceIdentifier) {
  Enrolment first = enrol("reg@example.com", "", "HW-A");
  cv::Value message = cv::Value::Dict({{"device_type", "computer"}, {"device_os", "osx"}, {"bootstrap_token", "B"}});
  cv::Value again = ResultOf(wire().request("connect/app_mgmt", "register_agent", Source("HW-A", first.userToken), message));
  cv::Value other = ResultOf(wire().request("connect/app_mgmt", "register_agent", Source("HW-B", first.userToken), message));
  EXPECT_EQ(again, cv::Value::Dict({{"device_id", first.deviceID}}));
  ASSERT_TRUE(other.find("device_id"));
  EXPECT_NE(*other.find("device_id"), cv::Value(first.deviceID));

  // Both registrations land under the one account. The first device keeps its registration
  // message, bootstrap_token included.
  cv::Array devices = cloud().devices("reg@example.com");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(*devices[0].find("registration")->find("bootstrap_token"), cv::Value("B"));

  EXPECT_EQ(ErrorCodeOf(wire().request("connect/app_mgmt", "register_agent", Source("HW-A", "unknown"), message)),
            kInvalidCredentials);
  // A macs list that holds a number is rejected with invalid params, even from a known user.
  message["macs"] = cv::Value::List({1});
  EXPECT_EQ(ErrorCodeOf(wire().request("connect/app_mgmt", "register_agent", Source("HW-A", first.userToken), message)),
            kInvalidParams);
}

TEST_F(ServicesTest, AppListFollowsAssignmentsReportsAndRemovedSubscriptions) {
  Enrolment device = enrol("apps@example.com");
  // Account and device assignments merge by app_id, and the device wins. The device's com.b 2.0
  // replaces the account's 1.0 in place, and com.c, which only the device has, comes last.
  ASSERT_TRUE(cloud().assignToAccount(device.accountID, {AppRecord("com.a", "1.0"), AppRecord("com.b", "1.0")}));
  ASSERT_TRUE(cloud().assignToDevice(device.deviceID, {AppRecord("com.b", "2.0"), AppRecord("com.c", "3.0")}));
  auto listApps = [&] { return ResultOf(wire().request("connect/app_mgmt", "list_apps", device.source)); };
  EXPECT_EQ(listApps(), cv::Value::List({AppRecord("com.a", "1.0"), AppRecord("com.b", "2.0"), AppRecord("com.c", "3.0")}));

  // The reply is compared whole, not through ResultOf: its envelope is exactly {"result": {}}.
  cv::Value report = wire().request("connect/app_mgmt", "report_app_state", device.source,
                                    cv::Value::Dict({{"app_id", "com.a"}, {"state", 1}, {"installed_version", "1.0"},
                                                     {"result", "OK"}}));
  EXPECT_EQ(report, cv::Value::Dict({{"result", cv::Dictionary{}}}));
  // After the report, com.a's list entry carries installed_version and state from the report on
  // top of the assigned fields.
  cv::Value expectedA = AppRecord("com.a", "1.0");
  expectedA["installed_version"] = "1.0";
  expectedA["state"] = 1;
  EXPECT_EQ(listApps().array()->at(0), expectedA);

  // The message is empty here. The app_id and device_id travel in the destination, which is where
  // remove_device finds them.
  cv::Value removed = wire().request("connect/subscription", "remove_device", device.source, {},
                                     cv::Value::Dict({{"app_id", "com.c"}, {"device_id", device.deviceID}}));
  EXPECT_EQ(ResultOf(removed), cv::Value(cv::Dictionary{}));
  // Removing com.c's subscription drops the list from 3 to 2. A later assignment of com.c 3.1
  // lifts the removal, bringing it back to 3.
  EXPECT_EQ(listApps().array()->size(), 2u);
  ASSERT_TRUE(cloud().assignToDevice(device.deviceID, {AppRecord("com.c", "3.1")}));
  EXPECT_EQ(listApps().array()->size(), 3u);

  // Only the type of a record matters to the cloud: a test may hand the agent records it must ignore.
  cv::Value odd = AppRecord("com.odd", "1.0");
  // A number where md5 should be a string still goes out as given. The bare string is kept too,
  // and is listed last.
  odd["md5"] = 42;
  ASSERT_TRUE(cloud().assignToDevice(device.deviceID, {odd, cv::Value("not a record")}));
  EXPECT_EQ(listApps().array()->back(), cv::Value("not a record"));
}

TEST_F(ServicesTest, PingUserInfoDeviceAccountsAndAgentStatus) {
  Enrolment device = enrol("info@example.com");
  cv::Value ping = cv::Value::Dict({{"version", "1.3.0.25"}, {"os_version", "10.15.7"}, {"os", "osx"}});
  EXPECT_EQ(ResultOf(wire().request("connect/ping", "ping", device.source, ping)), cv::Value::Dict({{"status", "ok"}}));

  EXPECT_EQ(ResultOf(wire().request("connect/user_info", "getInfo", device.source)),
            cv::Value::Dict({{"firstname", "Ada"}, {"lastname", "Lovelace"}, {"email", "info@example.com"}}));
  // This anonymous account has no device and no names, and the source carries no hardware id.
  // getInfo answers with an empty dictionary rather than an error.
  std::string partner = cloud().addAccount("", {}, true);
  EXPECT_EQ(ResultOf(wire().request("connect/user_info", "getInfo", Source("", partner))),
            cv::Value(cv::Dictionary{}));

  cv::Value accounts = cv::Value::List({cv::Value::Dict({{"sid", "S-1-5-21-1"}, {"name", "Ada"}})});
  // The device whose accounts are set is the one named in the message's connect_destination.
  EXPECT_EQ(ResultOf(wire().request("connect/device_mgmt", "set_device_accounts", device.source,
                                    cv::Value::Dict({{"device_accounts", accounts},
                                                     {"connect_destination", cv::Value::Dict({{"device_id", device.deviceID}})}}),
                                    cv::Value(cv::Dictionary{}))),
            cv::Value(cv::Dictionary{}));
  EXPECT_EQ(ResultOf(wire().request("connect/agent_mgmt", "set_agent_status", device.source,
                                    cv::Value::Dict({{"agent_status", 0}}))),
            cv::Value(cv::Dictionary{}));

  // ping, device_accounts and agent_status all land on the stored device record, which
  // cloud().devices lists per account email.
  cv::Value stored = cloud().devices("info@example.com").at(0);
  EXPECT_EQ(*stored.find("device_accounts"), accounts);
  EXPECT_EQ(*stored.find("agent_status"), cv::Value(0));
  EXPECT_EQ(*stored.find("ping")->find("version"), cv::Value("1.3.0.25"));

  // Another account's device is not this caller's to describe.
  Enrolment stranger = enrol("stranger@example.com", "", "HW-S");
  // Naming another account's device in connect_destination fails with invalid credentials, even
  // though the caller's own source is valid.
  EXPECT_EQ(ErrorCodeOf(wire().request("connect/device_mgmt", "set_device_accounts", device.source,
                                       cv::Value::Dict({{"device_accounts", accounts},
                                                        {"connect_destination",
                                                         cv::Value::Dict({{"device_id", stranger.deviceID}})}}))),
            kInvalidCredentials);
}

TEST_F(ServicesTest, MalformedCallsGetClearErrors) {
  Enrolment device = enrol("bad@example.com");
  struct Case {
    std::string service, method;
    cv::Value message;
    int64_t code;
  };
  // An unknown service and an unknown method both give kUnknownMethod. A missing state, a wrongly
  // typed field (number app_id, list version, string agent_status, string device_accounts) or a
  // non-dictionary message gives kInvalidParams.
  std::vector<Case> cases = {
      {"connect/nothing", "ping", {}, kUnknownMethod},
      {"connect/ping", "pong", {}, kUnknownMethod},
      {"connect/app_mgmt", "report_app_state", cv::Value::Dict({{"app_id", "x"}}), kInvalidParams},
      {"connect/app_mgmt", "report_app_state", cv::Value::Dict({{"app_id", 1}, {"state", 1}}), kInvalidParams},
      {"connect/app_mgmt", "report_app_state", cv::Value("text"), kInvalidParams},
      {"connect/ping", "ping", cv::Value::Dict({{"version", cv::Value::List({})}}), kInvalidParams},
      {"connect/agent_mgmt", "set_agent_status", cv::Value::Dict({{"agent_status", "0"}}), kInvalidParams},
      {"connect/device_mgmt", "set_device_accounts", cv::Value::Dict({{"device_accounts", "x"}}), kInvalidParams},
  };
  for (const auto& c : cases) {
    // The streamed service, method and message name the failing case in the test output.
    EXPECT_EQ(ErrorCodeOf(wire().request(c.service, c.method, device.source, c.message)), c.code)
        << c.service << " " << c.method << " " << Describe(c.message);
  }
  // Envelope checks come before any service runs. A numeric service, or a source sent as a plain
  // string, fails as kInvalidRequest.
  HTTPReply reply = wire().postJSON("/cnp/v1/request", cv::Value::Dict({{"service", 5}, {"method", "ping"}}));
  EXPECT_EQ(ErrorCodeOf(reply.json.value_or(cv::Value())), kInvalidRequest);
  reply = wire().postJSON("/cnp/v1/request",
                          cv::Value::Dict({{"service", "connect/ping"}, {"method", "ping"}, {"source", "me"}}));
  EXPECT_EQ(ErrorCodeOf(reply.json.value_or(cv::Value())), kInvalidRequest);
}

TEST_F(ServicesTest, EveryRequestIsRecordedAsSent) {
  Enrolment device = enrol("rec@example.com");
  cv::Value message = cv::Value::Dict({{"app_id", "com.a"}, {"state", 0}, {"installed_version", ""}, {"result", "OK"}});
  cv::Value destination = cv::Value::Dict({{"app_id", "com.a"}, {"device_id", device.deviceID}});
  // The destination is passed explicitly, so the recording can be shown to keep it alongside the
  // message and source.
  cv::Value reply = wire().request("connect/app_mgmt", "report_app_state", device.source, message, destination);

  cv::Array recorded = cloud().requests("connect/app_mgmt", "report_app_state");
  ASSERT_EQ(recorded.size(), 1u);
  const cv::Value& entry = recorded[0];
  EXPECT_EQ(*entry.find("message"), message);
  EXPECT_EQ(*entry.find("source"), device.source);
  EXPECT_EQ(*entry.find("destination"), destination);
  EXPECT_EQ(*entry.find("client"), cv::Value("test-client"));
  EXPECT_EQ(*entry.find("endpoint"), cv::Value("/cnp/v1/request"));
  // The recording holds the exact reply the client received, not a copy rebuilt later.
  EXPECT_EQ(*entry.find("reply"), reply);
  // enrol left one register_agent recording, so the full list holds two entries: that one and the
  // report above.
  EXPECT_EQ(cloud().requests("connect/app_mgmt", "register_agent").size(), 1u);
  EXPECT_EQ(cloud().requests().size(), 2u);
}

TEST_F(ServicesTest, StateSurvivesARestart) {
  Enrolment device = enrol("keep@example.com", "LOGIN-K");
  ASSERT_TRUE(cloud().assignToAccount("keep@example.com", {AppRecord("com.a", "1.0")}));
  // The command is queued before the restart and must still be pending after it. The commands
  // endpoint then returns it with its id, name and params.
  std::string command = cloud().pushCommand(device.deviceID, "install_update", cv::Value::Dict({{"update_version", "9"}}));
  ASSERT_FALSE(command.empty());
  wire().request("connect/app_mgmt", "report_app_state", device.source,
                 cv::Value::Dict({{"app_id", "com.a"}, {"state", 1}, {"installed_version", "1.0"}}));

  // Stops and starts the server over the same state directory. Everything checked below must come
  // from disk.
  restart();

  cv::Value apps = ResultOf(wire().request("connect/app_mgmt", "list_apps", device.source));
  ASSERT_TRUE(apps.isArray());
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(*apps.array()->at(0).find("installed_version"), cv::Value("1.0"));
  // This login sends only partner_user_token, and the stored token-to-user mapping still answers
  // with the enrolled user's token.
  cv::Value login = ResultOf(wire().request("connect/login", "connect", Source("P", "LOGIN-K"),
                                            cv::Value::Dict({{"partner_user_token", "LOGIN-K"}})));
  EXPECT_EQ(*login.find("user_token"), cv::Value(device.userToken));
  HTTPReply commands = wire().postJSON("/cnp/v1/commands", cv::Value::Dict({{"source", device.source}}));
  EXPECT_EQ(ResultOf(commands.json.value_or(cv::Value())),
            cv::Value::List({cv::Value::Dict({{"command_id", command},
                                              {"name", "install_update"},
                                              {"params", cv::Value::Dict({{"update_version", "9"}})}})}));
  // The recordings come back too.
  EXPECT_FALSE(cloud().requests("connect/app_mgmt", "report_app_state").empty());
}

TEST_F(ServicesTest, ACorruptStateFileIsReportedAndKept) {
  // Stops the fixture's server so another Server can start over the same state directory.
  cloud().stop();
  std::string statePath = cloud().options().stateDir + "/state.json";
  // Two kinds of bad state are tried: valid JSON whose device_id has the wrong type, and text that
  // is not JSON. Each must fail start with a message and leave the file byte for byte as written.
  for (std::string_view garbage : {std::string_view("{\"format\": 1, \"epoch\": 5, \"devices\": [{\"device_id\": 3}]}"),
                                   std::string_view("{truncated")}) {
    ASSERT_TRUE(cv::fs::WriteFileAtomically(statePath, garbage));
    // Same options mean the same state directory, so this server reads the file just written.
    Server broken(cloud().options());
    HVError error;
    EXPECT_FALSE(broken.start(&error));
    EXPECT_FALSE(error.localizedDescription().empty());
    EXPECT_EQ(cv::fs::ReadTextFile(statePath), std::string(garbage));
  }
}

TEST_F(ServicesTest, ClientsTrustOnlyTheCloudsCA) {
  // A second CA under the test's scratch directory. A client trusting only it must fail at the
  // transport, because the server's certificate does not chain to it.
  auto otherCA = cv::tls::WriteTestCA(scratch_ / "other-ca");
  ASSERT_TRUE(otherCA);
  WireClient stranger(cloud().port(), otherCA->caFile);
  HTTPReply reply = stranger.postJSON("/cnp/v1/request", cv::Value::Dict({{"service", "connect/ping"}}));
  EXPECT_FALSE(reply.transportOK);
  // The same request through the fixture's client, which trusts the cloud's CA, gets through. This
  // shows the failure above comes from trust alone.
  EXPECT_TRUE(wire().postJSON("/cnp/v1/request", cv::Value::Dict({{"service", "connect/ping"}})).transportOK);
}

}  // namespace
}  // namespace cloudsim::testing
