/*
 * Tests the cloud's state model and its helpers. A filled-in State must survive Encode and then
 * DecodeState unchanged, and decoding errors must name the first field that fails. Fault rules
 * must match and decode as the admin API expects. Path checking for served files and the text
 * helpers (UTF-8 repair, random IDs) are tested here too.
 */
#include "cloudsim/model.h"

#include <gtest/gtest.h>

#include "cloudsim/server.h"
#include "cloudsim/text.h"

namespace cloudsim {
namespace {

// Gives every record kind (account, bootstrap, device, fault) non-default values, including nested
// lists and dictionaries, so any field the encoder or decoder drops shows up as a difference after
// a round trip.
State SampleState() {
  State state;
  state.epoch = 77;
  state.nextID = 9;
  state.pollSeconds = 3;
  Account account;
  account.id = "account-1";
  account.userToken = "token";
  account.revokedTokens = {"old"};
  account.loginTokens = {"login"};
  account.email = "a@example.com";
  account.anonymous = true;
  account.info = {{"plan", cv::Value("gold")}};
  account.apps = {cv::Value::Dict({{"app_id", "com.corvane.vpn"}, {"md5", 5}})};
  state.accounts.push_back(account);
  Bootstrap bootstrap;
  bootstrap.token = "boot";
  bootstrap.accountID = "account-1";
  bootstrap.loginURL = "https://login";
  state.bootstraps.push_back(bootstrap);
  Device device;
  device.id = "device";
  device.accountID = "account-1";
  device.hardwareID = "hw";
  device.lastSeq = 4;
  // Two queued items with sequences 3 and 4, matching lastSeq 4; the second is the push copy of
  // command "c1" below and carries its commandID.
  device.pushItems = {PushItem{3, "event", "account_changed", {}, {}},
                      PushItem{4, "command", "install_update", "c1", {{"md5", cv::Value("x")}}}};
  device.commands = {Command{"c1", "install_update", {{"md5", cv::Value("x")}}, 1.5, false, {}, 0}};
  device.agentStatus = 0;
  state.devices.push_back(device);
  FaultRule fault;
  fault.id = 8;
  fault.service = "connect/ping";
  fault.kind = "error";
  fault.data = cv::Value::Dict({{"code", 1003}});
  fault.remaining = 2;
  state.faults.push_back(fault);
  return state;
}

TEST(ModelTest, StateRoundTripsThroughItsEncoding) {
  State state = SampleState();
  HVError error;
  auto decoded = DecodeState(Encode(state), &error);
  ASSERT_TRUE(decoded) << Describe(error);
  // Comparing the two encodings covers every field Encode writes, without needing an equality
  // operator on State itself.
  EXPECT_EQ(Encode(*decoded), Encode(state));
  EXPECT_EQ(decoded->devices[0].pushItems[1].commandID, "c1");
  EXPECT_EQ(decoded->faults[0].remaining, 2);
}

TEST(ModelTest, DecodingNamesTheFirstBadField) {
  struct Case {
    const char* path;
    cv::Value value;
    const char* expected;
  };
  // Each case overwrites one top-level key of an otherwise valid encoding. The expected text is
  // matched as a substring, so the message may go on after it, as with the allowed values after
  // "kind is not one of".
  std::vector<Case> cases = {
      {"accounts", cv::Value("x"), "state.accounts is not an array"},
      {"devices", cv::Value::List({cv::Value::Dict({{"device_id", 5}})}), "state.devices[0].device_id is not a string"},
      {"epoch", cv::Value(0), "state.epoch is out of range"},
      {"faults", cv::Value::List({cv::Value::Dict({{"kind", "explode"}})}), "kind is not one of"},
  };
  for (const auto& c : cases) {
    cv::Value encoded = Encode(SampleState());
    encoded[c.path] = c.value;
    HVError error;
    EXPECT_FALSE(DecodeState(encoded, &error)) << c.path;
    EXPECT_NE(error.localizedDescription().find(c.expected), std::string::npos)
        << c.path << ": " << error.localizedDescription();
  }
  // A top-level list is refused even when no error pointer is passed.
  EXPECT_FALSE(DecodeState(cv::Value::List({1})));
}

// Unset fields match anything. A rule with only a service accepts any method of it, a trailing "*"
// makes the endpoint a prefix, and an empty rule matches every path.
TEST(ModelTest, FaultRulesMatchServiceMethodAndEndpointPrefix) {
  FaultRule rule;
  rule.service = "connect/app_mgmt";
  EXPECT_TRUE(rule.matches("/cnp/v1/request", "connect/app_mgmt", "list_apps"));
  EXPECT_FALSE(rule.matches("/cnp/v1/request", "connect/ping", "ping"));
  rule.method = "list_apps";
  EXPECT_FALSE(rule.matches("/cnp/v1/request", "connect/app_mgmt", "register_agent"));

  FaultRule prefix;
  prefix.endpoint = "/api/2/apps/*";
  EXPECT_TRUE(prefix.matches("/api/2/apps/abc/crashes", "", ""));
  EXPECT_FALSE(prefix.matches("/v2/track", "", ""));

  FaultRule any;
  EXPECT_TRUE(any.matches("/karma/input", "", ""));
}

// With only "data_code" given, the fault defaults to kind "error" with code kServiceError and data
// {"code": 1001}. A negative delay, HTTP status 99, a count of 0 and numbers sent as strings are
// all refused.
TEST(ModelTest, FaultDecodingChecksKindsAndRanges) {
  EXPECT_TRUE(DecodeFault(cv::Value::Dict({{"kind", "delay"}, {"seconds", 2.5}})));
  auto error = DecodeFault(cv::Value::Dict({{"data_code", 1001}}));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, "error");
  EXPECT_EQ(error->code, 32005);
  EXPECT_EQ(error->data, cv::Value::Dict({{"code", 1001}}));
  for (const cv::Value& bad : {cv::Value::Dict({{"kind", "delay"}, {"seconds", -1}}),
                               cv::Value::Dict({{"kind", "http"}, {"status", 99}}),
                               cv::Value::Dict({{"count", 0}}), cv::Value::Dict({{"code", "32005"}}),
                               cv::Value::Dict({{"data_code", "1001"}})}) {
    EXPECT_FALSE(DecodeFault(bad)) << Describe(bad);
  }
}

TEST(ModelTest, SafeRelativePaths) {
  for (const char* good : {"update.json", "Agent_update/update.json", "modules/a.b/c.xar"}) {
    EXPECT_TRUE(IsSafeRelativePath(good)) << good;
  }
  // Refused: empty, absolute, any "." or ".." segment, an empty segment as in "a//b", and a
  // trailing slash.
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../b", "a//b", "a/", "./a", "a/."}) {
    EXPECT_FALSE(IsSafeRelativePath(bad)) << bad;
  }
  // The explicit length keeps the embedded NUL, which a C string literal would cut off.
  EXPECT_FALSE(IsSafeRelativePath(std::string_view("a\0b", 3)));
}

TEST(ModelTest, InvalidUTF8IsReplacedNotPassedOn) {
  // Valid text comes back unchanged. In the cases below, each byte of an invalid sequence becomes
  // its own three-byte U+FFFD replacement, so a two-byte overlong form yields two of them.
  EXPECT_EQ(ValidUTF8("plain ✓"), "plain ✓");
  EXPECT_EQ(ValidUTF8("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(ValidUTF8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");        // overlong
  EXPECT_EQ(ValidUTF8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_EQ(ValidUTF8("\xe2\x9c"), "\xef\xbf\xbd\xef\xbf\xbd");        // truncated
  EXPECT_EQ(RandomUUID().size(), 36u);
  EXPECT_NE(RandomHex(16), RandomHex(16));
}

}  // namespace
}  // namespace cloudsim
