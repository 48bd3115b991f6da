/*
 * Tests the typed cloud services against a fake installed as the shared request object's
 * askService wrapper. The fake records each call and answers from a queue without calling the
 * library. Pauses are recorded instead of slept, so retry counts and pause lengths can be checked
 * without waiting. TearDown reinstalls the invalid-credentials wrapper and clears the source, so
 * later tests see the agent's usual setup.
 */
#include "agent/cloud_requests.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>

#include "agent/cloud_credentials.h"
#include "cloudlink/cnp_error.h"
#include "foundation/system_info.h"
#include "platform/bundle/bundle.h"

namespace {

// Stands in for the cloud: records each call as the library would get it and answers from a script
// (a reply, or an error when the script is empty or says so).
class FakeCloud : public ::testing::Test {
 protected:
  struct Answer {
    std::optional<cv::Value> reply;
    // The default answer is a transport connection error with no reply, so an empty queue makes
    // every call fail like a lost connection.
    HVError error = HVError(std::string(CNPTransportErrorDomain), kCNPTransportErrorConnection);
  };

  void SetUp() override {
    // 60000 ms stays distinct from the 15000 ms that register and connect send, so the timeout
    // column tells them apart.
    request.setTimeout(60000);
    request.setSource(CNPSource::sourceWithAppID("com.corvane.agent", "DEVICE-1", "USER-1"));
    // The wrapper ignores the original function, so nothing reaches the network and the
    // invalid-credentials wrapper is out of the way until TearDown.
    request.setAskServiceWrapper([this](const CNPAskServiceCall& call, HVError* error, const CNPAskServiceFunction&) {
      calls.push_back(call);
      Answer answer = answers.empty() ? Answer{} : answers.front();
      if (!answers.empty()) answers.pop_front();
      if (!answer.reply) HVSetError(error, answer.error);
      return answer.reply;
    });
    // Retry tests run instantly and read the requested lengths from pauses.
    hv::setCloudRetryPause([this](unsigned seconds) { pauses.push_back(seconds); });
  }
  void TearDown() override {
    hv::setCloudRetryPause(nullptr);
    request.setAskServiceWrapper(&hv::InvalidCredentialsWrapper);
    request.setSource(std::nullopt);
  }
  // answer queues a reply, and fail queues a service-domain error with no reply.
  void answer(cv::Value reply) { answers.push_back(Answer{std::move(reply)}); }
  void fail(int64_t code) { answers.push_back(Answer{std::nullopt, HVError(std::string(CNPServiceErrorDomain), code)}); }

  // Builds the same source as OwnSource in the code under test: bundle id, platform UUID and the
  // given user.
  static CNPSource Own(const std::string& user) {
    return CNPSource::sourceWithAppID(cv::Bundle::Main().bundleIdentifier(), GetPlatformUUID(), user);
  }

  CNPRequest& request = CNPRequest::sharedInstance();
  std::vector<CNPAskServiceCall> calls;
  std::deque<Answer> answers;
  std::vector<unsigned> pauses;
};

using CloudRequests = FakeCloud;

// The same system call as the code under test, so the expected agent_detected_name matches.
std::string HostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// Adds the architecture only when it is known, matching PutIfPresent in the code under test.
cv::Value SystemFacts(cv::Value message, const char* architectureKey) {
  if (auto architecture = GetArchitecture()) message[architectureKey] = *architecture;
  return message;
}

TEST_F(CloudRequests, EachServiceSendsItsMessageSourceAndTimeOut) {
  // The test binary's bundle id is fixed, so the expected app_id in the connect message can be
  // written out.
  ASSERT_EQ(cv::Bundle::Main().bundleIdentifier(), "com.corvane.tests.cloud-requests");
  // The source set in SetUp; services without their own source must send exactly this one.
  const CNPSource shared = *request.source();
  cv::Array macs;
  for (const auto& mac : GetMACAddresses()) macs.emplace_back(mac);
  cv::Value registerMessage = SystemFacts(cv::Value::Dict({{"device_type", "computer"},
                                                           {"device_os", "osx"},
                                                           {"os_version", GetSystemVersion()},
                                                           {"macs", cv::Value(macs)},
                                                           {"agent_detected_name", HostName()}}),
                                          "device_os_arch");
  cv::Value connectMessage = cv::Value::Dict(
      {{"partner_user_token", "LOGIN"}, {"partner_id", "com.corvane"}, {"app_id", "com.corvane.tests.cloud-requests"}});
  if (auto uuid = GetPlatformUUID()) connectMessage["device_id"] = *uuid;

  // Each case gives a call and the service, method, message, source, destination and timeout the
  // fake must see; register and connect expect 15000, the rest the 60000 set in SetUp.
  struct Case {
    std::function<void()> call;
    const char* service;
    const char* method;
    cv::Value message;
    std::optional<CNPSource> source;
    std::optional<CNPDestination> destination;
    unsigned timeout;
  } cases[] = {
      {[&] { hv::getInfoWithError(request, nullptr); }, "connect/user_info", "getInfo", {}, shared, {}, 60000},
      {[&] { hv::retrieve(request, "BOOT", nullptr); },
       "connect/app_bootstrap", "retrieve",
       SystemFacts(cv::Value::Dict({{"bootstrap_token", "BOOT"}, {"device_os", "osx"}, {"device_os_version", GetSystemVersion()}}),
                   "device_os_arch"),
       Own("BOOT"), {}, 60000},
      {[&] { hv::pingWithAgentVersion(request, "1.3.0.25", "13.4.1", nullptr); },
       "connect/ping", "ping", cv::Value::Dict({{"version", "1.3.0.25"}, {"os_version", "13.4.1"}, {"os", "osx"}}),
       shared, {}, 60000},
      {[&] { hv::setDeviceAccounts(request, cv::Value::List({cv::Value::Dict({{"name", "ada"}})}), nullptr); },
       "connect/device_mgmt", "set_device_accounts",
       cv::Value::Dict({{"device_accounts", cv::Value::List({cv::Value::Dict({{"name", "ada"}})})},
                        {"connect_destination", cv::Value::Dict({{"device_id", "DEVICE-1"}})}}),
       shared, CNPDestination(), 60000},
      {[&] { hv::registerAgentUsingUserToken(request, "USER-9", std::string("BOOT"), nullptr); },
       "connect/app_mgmt", "register_agent",
       [&] {
         cv::Value message = registerMessage;
         message["bootstrap_token"] = "BOOT";
         return message;
       }(),
       Own("USER-9"), {}, 15000},
      {[&] { hv::registerAgentUsingUserToken(request, "USER-9", std::nullopt, nullptr); },
       "connect/app_mgmt", "register_agent", registerMessage, Own("USER-9"), {}, 15000},
      {[&] { hv::reportApp(request, "com.corvane.vpn", 5, std::string("2.0"), "OK", nullptr); },
       "connect/app_mgmt", "report_app_state",
       cv::Value::Dict({{"app_id", "com.corvane.vpn"}, {"state", 1}, {"installed_version", "2.0"}, {"result", "OK"}}),
       shared, {}, 60000},
      {[&] { hv::reportApp(request, "com.corvane.vpn", 0, std::nullopt, "ERROR_UNINSTALL_FAIL", nullptr); },
       "connect/app_mgmt", "report_app_state",
       cv::Value::Dict({{"app_id", "com.corvane.vpn"}, {"state", 0}, {"installed_version", ""},
                        {"result", "ERROR_UNINSTALL_FAIL"}}),
       shared, {}, 60000},
      {[&] { hv::listAppsWithError(request, nullptr); }, "connect/app_mgmt", "list_apps", {}, shared, {}, 60000},
      {[&] { hv::connectUsingLoginToken(request, "LOGIN", false, nullptr, nullptr); },
       "connect/login", "connect", connectMessage, Own("LOGIN"), {}, 15000},
      {[&] { hv::connectUsingLoginToken(request, "LOGIN", true, nullptr, nullptr); },
       "connect/login", "connect",
       [&] {
         cv::Value message = connectMessage;
         message["type"] = "oauth";
         return message;
       }(),
       Own("LOGIN"), {}, 15000},
  };
  for (const auto& c : cases) {
    calls.clear();
    // A single reply holding both device_id and user_token satisfies register and connect on the
    // first try, so every case makes exactly one call.
    answer(cv::Value::Dict({{"device_id", "D"}, {"user_token", "T"}}));
    c.call();
    ASSERT_EQ(calls.size(), 1u) << c.service << " " << c.method;
    const auto& call = calls[0];
    EXPECT_EQ(call.service, c.service);
    EXPECT_EQ(call.method, c.method);
    EXPECT_EQ(call.message, c.message) << c.method << ": " << Describe(call.message);
    EXPECT_EQ(call.source, c.source) << c.method;
    EXPECT_EQ(call.destination, c.destination) << c.method;
    EXPECT_EQ(call.timeout, c.timeout) << c.method;
  }
}

TEST_F(CloudRequests, TypedRepliesAreCheckedAndWrongShapesAreErrorMinusOne) {
  HVError error;
  answer(cv::Value::Dict({{"device_id", "DEV-42"}}));
  // A string device_id is returned as is.
  EXPECT_EQ(hv::registerAgentUsingUserToken(request, "U", std::nullopt, &error), "DEV-42");

  bool anonymous = true;
  answer(cv::Value::Dict({{"user_token", "TOKEN"}}));
  // Without "anonymous" in the reply, the flag is overwritten to false even though it started as
  // true.
  EXPECT_EQ(hv::connectUsingLoginToken(request, "L", false, &anonymous, &error), "TOKEN");
  EXPECT_FALSE(anonymous);
  answer(cv::Value::Dict({{"user_token", "TOKEN"}, {"anonymous", 1}}));
  EXPECT_EQ(hv::connectUsingLoginToken(request, "L", false, &anonymous, &error), "TOKEN");
  EXPECT_TRUE(anonymous);
  // A string "yes" is not a number, so the flag reads false.
  answer(cv::Value::Dict({{"user_token", "TOKEN"}, {"anonymous", "yes"}}));
  EXPECT_EQ(hv::connectUsingLoginToken(request, "L", false, &anonymous, &error), "TOKEN");
  EXPECT_FALSE(anonymous);

  // A reply of the wrong shape ends the retries at once.
  const cv::Value wrong[] = {cv::Value::Dict({{"device_id", 42}, {"user_token", 42}}), cv::Value::List({"DEV"}),
                             cv::Value(cv::Dictionary{})};
  // Each wrong reply costs one register call and one connect call, so two calls in all, with no
  // retries.
  for (const auto& reply : wrong) {
    calls.clear();
    answer(reply);
    EXPECT_FALSE(hv::registerAgentUsingUserToken(request, "U", std::nullopt, &error));
    EXPECT_TRUE(error.is(CNPServiceErrorDomain, -1)) << Describe(reply);
    answer(reply);
    EXPECT_FALSE(hv::connectUsingLoginToken(request, "L", false, nullptr, &error));
    EXPECT_TRUE(error.is(CNPServiceErrorDomain, -1)) << Describe(reply);
    EXPECT_EQ(calls.size(), 2u);
  }
  // A list reply to retrieve is not a dictionary and fails with -1; no case in this test paused,
  // because wrong shapes never retry.
  answer(cv::Value::List({cv::Value::Dict({{"app_url", "https://x/y.xar"}})}));
  EXPECT_FALSE(hv::retrieve(request, "BOOT", &error));
  EXPECT_TRUE(error.is(CNPServiceErrorDomain, -1));
  EXPECT_TRUE(pauses.empty());
}

TEST_F(CloudRequests, LibraryErrorsPassThroughUnchanged) {
  HVError error;
  // The fake's errors reach the caller with domain and code intact, and no wrapper handler is
  // involved here.
  fail(32005);
  EXPECT_FALSE(hv::listAppsWithError(request, &error));
  EXPECT_TRUE(error.is(CNPServiceErrorDomain, 32005));
  fail(32004);
  EXPECT_FALSE(hv::retrieve(request, "BOOT", &error));
  EXPECT_TRUE(error.is(CNPServiceErrorDomain, 32004));
}

TEST_F(CloudRequests, RetriesPauseAfterEveryAttemptWithoutAReply) {
  HVError error;
  // With an empty queue both attempts get the connection error and each is followed by a 30-second
  // pause; that error is the one left.
  EXPECT_FALSE(hv::registerAgentUsingUserToken(request, "U", std::nullopt, &error));
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(pauses, (std::vector<unsigned>{30, 30}));
  EXPECT_TRUE(error.is(CNPTransportErrorDomain, kCNPTransportErrorConnection));

  calls.clear();
  pauses.clear();
  // The first attempt fails and the second succeeds, so there is only one pause.
  fail(32005);
  answer(cv::Value::Dict({{"device_id", "DEV"}}));
  EXPECT_EQ(hv::registerAgentUsingUserToken(request, "U", std::nullopt, &error), "DEV");
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(pauses, (std::vector<unsigned>{30}));

  calls.clear();
  pauses.clear();
  // Three failures give three 3-second pauses.
  EXPECT_FALSE(hv::connectUsingLoginToken(request, "L", false, nullptr, &error));
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(pauses, (std::vector<unsigned>{3, 3, 3}));

  calls.clear();
  pauses.clear();
  // Two failures and then a token give two pauses and three calls.
  fail(32005);
  fail(32005);
  answer(cv::Value::Dict({{"user_token", "T"}}));
  EXPECT_EQ(hv::connectUsingLoginToken(request, "L", false, nullptr, &error), "T");
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(pauses, (std::vector<unsigned>{3, 3}));
}

TEST_F(CloudRequests, SetDeviceAccountsNeedsAccountsAndADeviceAndSendsNothingOtherwise) {
  struct Case {
    cv::Value accounts;
    std::optional<CNPSource> source;
  } cases[] = {
      {cv::Value(), CNPSource::sourceWithAppID("a", "DEVICE", "U")},
      {cv::Value::List({}), std::nullopt},
      {cv::Value::List({}), CNPSource::sourceWithAppID("a", std::nullopt, "U")},
  };
  for (const auto& c : cases) {
    request.setSource(c.source);
    HVError error;
    EXPECT_FALSE(hv::setDeviceAccounts(request, c.accounts, &error));
    EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, 22));
  }
  // Not one of the three cases reached the fake.
  EXPECT_TRUE(calls.empty());
}

TEST_F(CloudRequests, BootstrapRepliesKeepOnlyInstallableApps) {
  auto app = [](const cv::Value& url) { return cv::Value::Dict({{"app_id", "com.corvane.vpn"}, {"app_url", url}}); };
  // This reply has a top-level app_url and no "apps", so the reply itself becomes the single kept
  // record; the next case lacks a URL and keeps nothing.
  const cv::Value noApps = cv::Value::Dict({{"app_url", "https://cdn.example.com/vpn.xar"}, {"user_token", "T"}});
  struct Case {
    const char* name;
    cv::Value reply;
    cv::Value apps;
  } cases[] = {
      {"no apps: the reply itself", noApps, cv::Value::List({noApps})},
      {"no apps and no URL", cv::Value::Dict({{"user_token", "T"}}), cv::Value::List({})},
      {"schemes",
       cv::Value::Dict({{"apps", cv::Value::List({app("ftp://host/a.xar"), app("file:///tmp/a.xar"), app("http://h/a"),
                                                  app("HTTPS://h/a"), app("mailto:x@y"), app("/tmp/a.xar")})}}),
       cv::Value::List({app("file:///tmp/a.xar"), app("http://h/a"), app("HTTPS://h/a")})},
      {"not URLs", cv::Value::Dict({{"apps", cv::Value::List({app("https://h/a b"), app("https://h/%zz"), app(""),
                                                               app(7), app(cv::Value()), cv::Value("https://h/a")})}}),
       cv::Value::List({})},
      {"apps not a list", cv::Value::Dict({{"apps", "https://h/a"}}), cv::Value::List({})},
  };
  // Case "schemes" keeps "HTTPS" through lowercasing and drops "/tmp/a.xar", which has no colon;
  // "not URLs" covers a space, a bad escape, an empty URL, a number, a null and a bare string.
  for (const auto& c : cases) {
    cv::Value filtered = hv::FilterBootstrapReply(c.reply);
    EXPECT_EQ(*filtered.find("apps"), c.apps) << c.name;
    // Removing "apps" from both the result and the input lets the rest be compared whole.
    filtered.erase("apps");
    cv::Value rest = c.reply;
    rest.erase("apps");
    EXPECT_EQ(filtered, rest) << c.name;  // everything else is kept
  }

  // Checks that retrieve applies the filter to the fake's reply, dropping the ftp app and keeping
  // login_url.
  answer(cv::Value::Dict({{"apps", cv::Value::List({app("ftp://h/a"), app("https://h/b")})}, {"login_url", "L"}}));
  auto reply = hv::retrieve(request, "BOOT", nullptr);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, cv::Value::Dict({{"apps", cv::Value::List({app("https://h/b")})}, {"login_url", "L"}}));
}

}  // namespace
