/*
 * Exercises CNPRequest's process-wide instance end to end against the fixture's test cloud server.
 * Each test initializes the library through CloudTestEnvironment, makes askService or command
 * calls, and checks both the returned value or error and the request bodies the server recorded.
 * Because sharedInstance is one object per process, SetUp and TearDown reset its time-out, source
 * and wrapper so that no test leaks settings into the next. Tests that need an unusual server or
 * trust setup call CNPFinalize and CNPInitialize themselves instead of using the fixture helper.
 */
#include "cloudlink/cnp_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloudlink/cnp_error.h"
#include "cloudlink/cnp_initialize.h"
#include "cloudlink/testing/cloud_fixture.h"
#include "platform/fs/files.h"

namespace {

using cnp::testing::CloudTestEnvironment;
using cnp::testing::RawTcpServer;
using cnp::testing::TestCloudServer;

// Fixture shared by every test: env owns the test cloud and its files, and request refers to the
// process-wide CNPRequest rather than to a fresh object.
class CNPRequestTest : public ::testing::Test {
 protected:
  // The wrapper is cleared here as well as in TearDown, so a wrapper left behind by an aborted
  // test cannot intercept the next test's calls.
  void SetUp() override {
    ASSERT_TRUE(env.ok()) << env.problem();
    request.setTimeout(10000);
    request.setSource(CNPSource::sourceWithAppID("com.corvane.agent", "DEVICE-1", "USER-1"));
    request.setAskServiceWrapper(nullptr);
  }
  // setTimeout(0) restores kDefaultTimeout, and the nullopt source leaves the shared instance with
  // no identity, as in a fresh process.
  void TearDown() override {
    request.setAskServiceWrapper(nullptr);
    request.setSource(std::nullopt);
    request.setTimeout(0);
  }
  // ASSERT inside a helper returns only from the helper, so a test goes on after a failed
  // initialize. The extra text is passed to env.initialize unchanged.
  void initialize(const std::string& extra = "") {
    HVError error;
    ASSERT_TRUE(env.initialize(HVNC_LIBRARY_PATH, extra, &error)) << Describe(error);
  }

  CloudTestEnvironment env;
  CNPRequest& request = CNPRequest::sharedInstance();
};

// Uses the seven-argument form with every argument given and checks that the body carries them as
// passed. The source has no device_id key because its device is nullopt. The message, with nested
// lists and non-ASCII text, round-trips through JSON unchanged.
TEST_F(CNPRequestTest, RequestsCarryServiceMethodIdentitiesAndMessageAsSent) {
  initialize();
  env.server().setHandler([](const std::string&, const cv::Value& body) {
    return TestCloudServer::Result(cv::Value::Dict({{"echo", *body.find("message")}}));
  });
  const cv::Value message = cv::Value::Dict({{"app_id", "com.corvane.vpn"},
                                             {"state", 1},
                                             {"nested", cv::Value::Dict({{"list", cv::Value::List({"a", 2.5, true})}})},
                                             {"text", "ünïcødé \"quoted\""}});
  auto own = CNPSource::sourceWithAppID("com.corvane.agent", std::nullopt, "BOOTSTRAP");
  auto destination = CNPDestination::destinationWithAppID("com.corvane.hub", "DEVICE-2");
  HVError error;
  // This explicit source replaces the shared one set in SetUp, and the 5000 ms time-out overrides
  // the shared 10000 ms.
  auto reply = request.askService("connect/app_mgmt", "report_app_state", own, message, destination, 5000, &error);
  ASSERT_TRUE(reply) << Describe(error);
  EXPECT_EQ(*reply, cv::Value::Dict({{"echo", message}}));

  auto recorded = env.server().recorded();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].path, "/cnp/v1/request");
  EXPECT_EQ(recorded[0].clientId, "7b1e4c2a-9d3f-4e8b-a6c5-1f2e3d4c5b6a");
  EXPECT_EQ(recorded[0].body, cv::Value::Dict({
                                  {"service", "connect/app_mgmt"},
                                  {"method", "report_app_state"},
                                  {"source", cv::Value::Dict({{"app_id", "com.corvane.agent"}, {"user_id", "BOOTSTRAP"}})},
                                  {"destination", cv::Value::Dict({{"app_id", "com.corvane.hub"}, {"device_id", "DEVICE-2"}})},
                                  {"message", message},
                              }));
}

TEST_F(CNPRequestTest, ShorterFormsSendTheSharedSourceAndNoDestination) {
  initialize();
  // A null error pointer is accepted. These shorter forms omit the message (sent as JSON null),
  // the destination, or both.
  ASSERT_TRUE(request.askService("connect/user_info", "getInfo", nullptr));
  ASSERT_TRUE(request.askService("connect/ping", "ping", cv::Value::Dict({{"os", "osx"}}), nullptr));
  // A default-constructed CNPDestination is not the same as none: it is sent as an empty
  // dictionary, while nullopt is sent as null, as checked below.
  ASSERT_TRUE(request.askService("connect/device_mgmt", "set_device_accounts", cv::Value::Dict({{"a", 1}}),
                                 CNPDestination(), nullptr));
  const cv::Value shared = request.source()->dictionaryValue();
  auto recorded = env.server().recorded();
  ASSERT_EQ(recorded.size(), 3u);
  for (const auto& entry : recorded) EXPECT_EQ(*entry.body.find("source"), shared);
  EXPECT_TRUE(recorded[0].body.find("message")->isNull());
  EXPECT_TRUE(recorded[0].body.find("destination")->isNull());
  EXPECT_TRUE(recorded[1].body.find("destination")->isNull());
  EXPECT_EQ(*recorded[2].body.find("destination"), cv::Value(cv::Dictionary{}));
}

// The same remote port on all five recorded requests means that one TCP connection served them
// all. HttpClient gets this by returning each curl handle, with its connection still open, to its
// idle pool.
TEST_F(CNPRequestTest, ConsecutiveRequestsReuseTheConnection) {
  initialize();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(request.askService("connect/ping", "ping", nullptr));
  auto recorded = env.server().recorded();
  ASSERT_EQ(recorded.size(), 5u);
  for (const auto& entry : recorded) EXPECT_EQ(entry.remotePort, recorded[0].remotePort);
}

// 6 threads × 15 calls = 90 requests. Each message names its thread and index, so a reply
// delivered to the wrong caller counts as a mismatch. The counter is atomic because every thread
// increments it.
TEST_F(CNPRequestTest, ConcurrentRequestsEachGetTheirOwnReply) {
  initialize();
  env.server().setHandler([](const std::string&, const cv::Value& body) {
    return TestCloudServer::Result(*body.find("message"));
  });
  std::atomic<int> mismatches = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        cv::Value message = cv::Value::Dict({{"thread", t}, {"index", i}});
        auto reply = request.askService("connect/ping", "ping", message, nullptr);
        if (!reply || *reply != message) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(env.server().recorded().size(), 90u);
}

// The handler answers list_apps with 32005 and data, and everything else with 32004. The test
// expects the first as kCNPServiceErrorService, with the data under userInfo "data" and the
// message as description, and the second as kCNPServiceErrorInvalidCredentials.
TEST_F(CNPRequestTest, ServiceErrorsArriveInTheServiceDomain) {
  initialize();
  env.server().setHandler([](const std::string&, const cv::Value& body) {
    if (*body.find("method") == cv::Value("list_apps")) {
      return TestCloudServer::ServiceError(32005, "Account locked", cv::Value::Dict({{"code", 1003}}));
    }
    return TestCloudServer::ServiceError(32004, "Invalid credentials");
  });
  HVError error;
  EXPECT_FALSE(request.askService("connect/app_mgmt", "list_apps", &error));
  EXPECT_TRUE(error.is(CNPServiceErrorDomain, kCNPServiceErrorService));
  EXPECT_EQ(error.userInfo().at("data"), cv::Value::Dict({{"code", 1003}}));
  EXPECT_EQ(error.localizedDescription(), "Account locked");
  EXPECT_FALSE(request.askService("connect/user_info", "getInfo", &error));
  EXPECT_TRUE(error.is(CNPServiceErrorDomain, kCNPServiceErrorInvalidCredentials));
}

// Each case makes the server answer badly and expects a transport error. The 1500 ms time-out
// bounds every case, so the 20 s "slow reply" must end as a timeout, not as a late success.
TEST_F(CNPRequestTest, BadRepliesGiveTransportErrorsWithinTheTimeOut) {
  initialize();
  struct Case {
    const char* name;
    TestCloudServer::Reply reply;
    int code;
  } cases[] = {
      {"not JSON", {200, "<html>oops</html>"}, kCNPTransportErrorBadReply},
      {"empty body", {200, ""}, kCNPTransportErrorBadReply},
      {"result is a string", {200, R"({"result": "yes"})"}, kCNPTransportErrorBadReply},
      {"error without code", {200, R"({"error": {"message": "x"}})"}, kCNPTransportErrorBadReply},
      {"top level array", {200, R"([{"result": {}}])"}, kCNPTransportErrorBadReply},
      {"HTTP 500", {500, R"({"result": {}})"}, kCNPTransportErrorHTTPStatus},
      {"HTTP 404", {404, ""}, kCNPTransportErrorHTTPStatus},
      {"huge body", {200, std::string(17u << 20, ' ')}, kCNPTransportErrorBadReply},
      {"huge chunked body", {200, std::string(17u << 20, ' '), {}, true}, kCNPTransportErrorBadReply},
      {"slow reply", {200, R"({"result": {}})", std::chrono::seconds(20)}, kCNPTransportErrorTimeout},
  };
  // The huge cases are 17 MiB (17u << 20), one MiB over kMaxReplyBytes. The chunked one announces
  // no length up front, so it cannot be rejected from its headers and must be caught while its
  // body arrives.
  for (auto& c : cases) {
    env.server().setHandler([&](const std::string&, const cv::Value&) { return c.reply; });
    HVError error;
    // No source, a null message and no destination, so each outcome depends only on the reply.
    auto reply = request.askService("connect/ping", "ping", std::nullopt, cv::Value(), std::nullopt, 1500, &error);
    EXPECT_FALSE(reply) << c.name;
    // HTTP 500 fails even with a well-formed result body, because finish treats any status other
    // than 200 as an error first.
    EXPECT_TRUE(error.is(CNPTransportErrorDomain, c.code)) << c.name << ": " << Describe(error);
  }
}

// Points the library at a raw TCP listener instead of the test cloud. A listener that closes at
// once must give a connection error; one that never answers must give a timeout after the 700 ms
// requested.
TEST_F(CNPRequestTest, DroppedAndSilentConnectionsFailWithinTheTimeOut) {
  struct Case {
    RawTcpServer::Mode mode;
    int code;
  } cases[] = {{RawTcpServer::Mode::CloseAtOnce, kCNPTransportErrorConnection},
               {RawTcpServer::Mode::NeverAnswer, kCNPTransportErrorTimeout}};
  for (const auto& c : cases) {
    RawTcpServer raw(c.mode);
    ASSERT_GT(raw.port(), 0);
    // CNPFinalize comes first because InstallRuntime refuses a second runtime while one is
    // installed.
    CNPFinalize();
    HVError error;
    std::string ini = env.writeIni("", "https://127.0.0.1:" + std::to_string(raw.port()));
    ASSERT_TRUE(CNPInitialize(HVNC_LIBRARY_PATH, ini, "client", &error, nullptr)) << Describe(error);
    EXPECT_FALSE(request.askService("connect/ping", "ping", std::nullopt, cv::Value(), std::nullopt, 700, &error));
    EXPECT_TRUE(error.is(CNPTransportErrorDomain, c.code)) << Describe(error);
  }
}

// The first ini, written with writeIni's third argument false, leaves the server's certificate
// untrusted, so the ping fails with a connection error. Once the fixture's CA has been copied into
// the trust folder under the fixture's root, the same kind of ini succeeds.
TEST_F(CNPRequestTest, TrustsTheConfiguredCAOrThePlatformTrustFolderOnly) {
  HVError error;
  ASSERT_TRUE(CNPInitialize(HVNC_LIBRARY_PATH, env.writeIni("", std::nullopt, false), "client", &error, nullptr));
  EXPECT_FALSE(request.askService("connect/ping", "ping", &error));
  EXPECT_TRUE(error.is(CNPTransportErrorDomain, kCNPTransportErrorConnection)) << Describe(error);
  CNPFinalize();

  const std::string trust = env.root() + "/Library/Security/Trust";
  ASSERT_TRUE(cv::fs::CreateDirectories(trust));
  // A file that is not a certificate is only skipped, with a warning, by HttpClient::Create. It
  // sorts before test-cloud.pem and is read first, yet must not keep the valid file from being
  // used.
  ASSERT_TRUE(cv::fs::WriteFileAtomically(trust + "/broken.pem", std::string_view("not a certificate")));
  auto ca = cv::fs::ReadFile(env.tls().caCertificate);
  ASSERT_TRUE(ca && cv::fs::WriteFileAtomically(trust + "/test-cloud.pem", *ca));
  ASSERT_TRUE(CNPInitialize(HVNC_LIBRARY_PATH, env.writeIni("", std::nullopt, false), "client", &error, nullptr));
  EXPECT_TRUE(request.askService("connect/ping", "ping", &error)) << Describe(error);
}

// Before initialize, the call fails with NotInitialized. After it, a list message and a date that
// JSON cannot carry both fail with InvalidArgument. The server records none of the three.
TEST_F(CNPRequestTest, CallsBeforeInitializeAndBadMessagesFailWithoutSending) {
  HVError error;
  EXPECT_FALSE(request.askService("connect/ping", "ping", &error));
  EXPECT_TRUE(error.is(CNPLibraryErrorDomain, kCNPLibraryErrorNotInitialized));
  initialize();
  EXPECT_FALSE(request.askService("connect/ping", "ping", cv::Value::List({1}), &error));
  EXPECT_TRUE(error.is(CNPLibraryErrorDomain, kCNPLibraryErrorInvalidArgument));
  EXPECT_FALSE(request.askService("connect/ping", "ping", cv::Value::Dict({{"d", cv::Date{1}}}), &error));
  EXPECT_TRUE(error.is(CNPLibraryErrorDomain, kCNPLibraryErrorInvalidArgument));
  EXPECT_TRUE(env.server().recorded().empty());
}

// The server lists three entries: a well-formed one with params, one whose command_id is a number
// and must be skipped, and one with no params that must come back with empty params. The wrapper
// logs each call it passes, which shows that the library's own command calls go through it under
// kCommandsService.
TEST_F(CNPRequestTest, CommandsAreListedAndCompletedThroughTheWrapper) {
  initialize();
  env.server().setHandler([](const std::string& path, const cv::Value&) {
    if (path == "/cnp/v1/commands") {
      return TestCloudServer::Result(cv::Value::List({
          cv::Value::Dict({{"command_id", "C1"}, {"name", "install_update"},
                           {"params", cv::Value::Dict({{"update_version", "2.0"}})}}),
          cv::Value::Dict({{"command_id", 7}, {"name", "broken"}}),
          cv::Value::Dict({{"command_id", "C2"}, {"name", "no_params"}}),
      }));
    }
    return TestCloudServer::Result(cv::Value(cv::Dictionary{}));
  });
  std::vector<std::string> seen;
  // Forwards to original unchanged, so the requests still reach the server and are recorded.
  request.setAskServiceWrapper([&](const CNPAskServiceCall& call, HVError* error, const CNPAskServiceFunction& original) {
    seen.push_back(call.service + " " + call.method);
    return original(call, error);
  });

  HVError error;
  auto commands = request.getCommandsWithError(&error);
  ASSERT_TRUE(commands) << Describe(error);
  ASSERT_EQ(commands->size(), 2u);
  EXPECT_EQ((*commands)[0].commandID, "C1");
  EXPECT_EQ((*commands)[0].name, "install_update");
  EXPECT_EQ((*commands)[0].params, (cv::Dictionary{{"update_version", "2.0"}}));
  EXPECT_EQ((*commands)[1].commandID, "C2");
  EXPECT_TRUE((*commands)[1].params.empty());

  ASSERT_TRUE(request.completeCommand("C1", {{"status", "ok"}, {"version", "1.3.0"}}, &error)) << Describe(error);
  auto recorded = env.server().recorded();
  ASSERT_EQ(recorded.size(), 2u);
  // The listing request's body carries only the shared source.
  EXPECT_EQ(recorded[0].body, cv::Value::Dict({{"source", request.source()->dictionaryValue()}}));
  EXPECT_EQ(recorded[1].path, "/cnp/v1/commands/complete");
  EXPECT_EQ(recorded[1].body, cv::Value::Dict({{"source", request.source()->dictionaryValue()},
                                               {"command_id", "C1"},
                                               {"status", cv::Value::Dict({{"status", "ok"}, {"version", "1.3.0"}})}}));
  EXPECT_EQ(seen, (std::vector<std::string>{"cnp/commands get_commands", "cnp/commands complete_command"}));
}

// Only changes made while the observer is registered reach it: D2 and the cleared source are seen,
// but D3, set after removeSourceObserver, is not. The source set in SetUp comes before the
// observer existed.
TEST_F(CNPRequestTest, SourceObserversSeeEveryChange) {
  std::vector<std::optional<std::string>> devices;
  uint64_t token = request.addSourceObserver([&](const std::optional<CNPSource>& source) {
    devices.push_back(source ? source->deviceID() : std::nullopt);
  });
  request.setSource(CNPSource::sourceWithAppID("com.corvane.agent", "D2", "U"));
  request.setSource(std::nullopt);
  request.removeSourceObserver(token);
  request.setSource(CNPSource::sourceWithAppID("com.corvane.agent", "D3", "U"));
  EXPECT_EQ(devices, (std::vector<std::optional<std::string>>{"D2", std::nullopt}));
}

}  // namespace
