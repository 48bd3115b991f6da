/*
 * Tests the invalid-credentials wrapper directly with a scripted original, checks that the stored
 * handler is handed out as a copy, and sends requests through the cloud library to a test server
 * to count handler calls. The fixture installs a counting handler before each test and clears it
 * afterwards, so no test sees another's handler.
 */
#include "agent/cloud_credentials.h"

#include <gtest/gtest.h>

#include <atomic>

#include "agent/cloud_requests.h"
#include "cloudlink/cnp_error.h"
#include "cloudlink/testing/cloud_fixture.h"

namespace {

using cnp::testing::CloudTestEnvironment;
using cnp::testing::TestCloudServer;

class InvalidCredentials : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is atomic because the handler runs on whichever thread makes the failing
    // request.
    hv::setInvalidCredentialsHandler([this] { ++calls; });
  }
  void TearDown() override { hv::setInvalidCredentialsHandler(nullptr); }
  std::atomic<int> calls = 0;
};

TEST_F(InvalidCredentials, HandlerRunsOnlyFor32004WhenTheCallerAskedForTheError) {
  // Each case gives the original's reply and error, whether an error out-parameter is passed, and
  // the handler calls to expect; only a 32004 in the service domain with the error asked for fires
  // the handler.
  struct Case {
    std::optional<cv::Value> reply;
    HVError error;
    bool passError;
    int handlerCalls;
  } cases[] = {
      {std::nullopt, HVError(std::string(CNPServiceErrorDomain), 32004), true, 1},
      {std::nullopt, HVError(std::string(CNPServiceErrorDomain), 32004), false, 0},
      {std::nullopt, HVError(std::string(CNPServiceErrorDomain), 32005), true, 0},
      {std::nullopt, HVError(std::string(CNPTransportErrorDomain), 32004), true, 0},
      {cv::Value::Dict({{"ok", 1}}), HVError(), true, 0},
  };
  for (const auto& c : cases) {
    calls = 0;
    int originals = 0;
    CNPAskServiceFunction original = [&](const CNPAskServiceCall&, HVError* error) {
      ++originals;
      if (!c.reply) HVSetError(error, c.error);
      return c.reply;
    };
    HVError error;
    auto result = hv::InvalidCredentialsWrapper(CNPAskServiceCall{"connect/ping", "ping"}, c.passError ? &error : nullptr,
                                                original);
    EXPECT_EQ(result, c.reply);
    EXPECT_EQ(originals, 1);
    EXPECT_EQ(calls, c.handlerCalls) << Describe(c.error) << " passError " << c.passError;
    // When the caller asked for the error, the wrapper must leave the original's domain and code
    // in it.
    if (c.passError && !c.reply) {
      EXPECT_TRUE(error.is(c.error.domain(), c.error.code()));
    }
  }
}

TEST_F(InvalidCredentials, TheStoredHandlerIsHandedOutAsACopy) {
  // A copy taken before the handler is cleared still reaches the counter, which shows the getter
  // returns a copy rather than a reference to the stored handler.
  auto copy = hv::invalidCredentialsHandler();
  ASSERT_TRUE(copy);
  hv::setInvalidCredentialsHandler(nullptr);
  EXPECT_FALSE(hv::invalidCredentialsHandler());
  copy();
  EXPECT_EQ(calls, 1);
}

TEST_F(InvalidCredentials, EveryFailedRequestThroughTheLibraryCallsTheHandlerOnce) {
  CloudTestEnvironment env;
  ASSERT_TRUE(env.ok()) << env.problem();
  HVError error;
  ASSERT_TRUE(env.initialize(HVNC_LIBRARY_PATH, "", &error)) << Describe(error);
  // The server fails list_apps with 32005 and every other request with 32004.
  env.server().setHandler([](const std::string& path, const cv::Value& body) {
    if (path == "/cnp/v1/request" && *body.find("method") == cv::Value("list_apps")) {
      return TestCloudServer::ServiceError(32005, "locked", cv::Value::Dict({{"code", 1003}}));
    }
    return TestCloudServer::ServiceError(32004, "Invalid credentials");
  });
  CNPRequest& request = CNPRequest::sharedInstance();
  request.setSource(CNPSource::sourceWithAppID("com.corvane.agent", "DEVICE-1", "USER-1"));

  EXPECT_FALSE(hv::getInfoWithError(request, &error));
  EXPECT_FALSE(hv::reportApp(request, "com.corvane.vpn", 1, std::string("2.0"), "OK", &error));
  // getInfo and report_app_state both fail with 32004 through the typed services, giving two
  // handler calls.
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(request.getCommandsWithError(&error));  // from inside the library
  EXPECT_TRUE(error.is(CNPServiceErrorDomain, 32004));
  EXPECT_EQ(calls, 3);
  // list_apps fails with 32005, and the bare askService passes no error pointer, so neither fires
  // the handler and the count stays at 3.
  EXPECT_FALSE(hv::listAppsWithError(request, &error));
  EXPECT_FALSE(request.askService("connect/ping", "ping", nullptr));
  EXPECT_EQ(calls, 3);
  // Clears the shared source so later tests start with none.
  request.setSource(std::nullopt);
}

}  // namespace
