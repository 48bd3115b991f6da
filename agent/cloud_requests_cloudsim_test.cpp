// The typed requests, the push channel and the invalid-credentials watch against the local cloud:
// the two sides of the wire protocol, written apart, must agree.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "agent/cloud_credentials.h"
#include "agent/cloud_requests.h"
#include "cloudlink/cloudlink.h"
#include "cloudsim/server.h"
#include "platform/fs/files.h"
#include "platform/testing/temporary_root.h"

namespace {

using namespace std::chrono_literals;

// Collects pushed events and commands as "event NAME" and "command NAME" strings in arrival order;
// each addition is made under the lock and wakes any waiter.
class Inbox : public CNPPushEventDelegate, public CNPPushCommandDelegate {
 public:
  void receivedEvent(const CNPPushEvent& event, CNPEventsListener&) override { add("event " + event.name, {}); }
  void receivedCommand(const CNPPushCommand& command, CNPEventsListener&) override {
    add("command " + command.name, command.commandID);
  }
  // Waits up to 20 seconds for at least count items and returns false on timeout.
  bool waitFor(size_t count) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, 20s, [&] { return items.size() >= count; });
  }
  std::vector<std::string> items;
  std::string lastCommandID;

 private:
  void add(std::string item, std::string commandID) {
    std::lock_guard lock(lock_);
    items.push_back(std::move(item));
    // Events carry no command id, so lastCommandID keeps the most recent command's id.
    if (!commandID.empty()) lastCommandID = std::move(commandID);
    changed_.notify_all();
  }
  std::mutex lock_;
  std::condition_variable changed_;
};

class LocalCloud : public ::testing::Test {
 protected:
  // Starts a simulated cloud with its state in a temporary folder, writes an ini that points the
  // library at its endpoint, and initializes the library; the handler is set only after all of
  // this has succeeded.
  void SetUp() override {
    const std::string& root = temporaryRoot.path();
    cloudsim::ServerOptions options;
    options.stateDir = root + "/state";
    options.pollSeconds = 5;
    cloud = std::make_unique<cloudsim::Server>(options);
    HVError error;
    ASSERT_TRUE(cloud->start(&error)) << Describe(error);
    const std::string ini = root + "/hvnc.ini";
    ASSERT_TRUE(cv::fs::WriteFileAtomically(ini, cloudsim::HvncIni(cloud->endpoint(), 5, 1)));
    ASSERT_TRUE(CNPInitialize(HVNC_LIBRARY_PATH, ini, "7b1e4c2a-9d3f-4e8b-a6c5-1f2e3d4c5b6a", &error, nullptr))
        << Describe(error);
    hv::setInvalidCredentialsHandler([this] { ++invalidations; });
  }
  // Undoes SetUp: handler, delegates and shared source are cleared before the library is finalized
  // and the server stopped.
  void TearDown() override {
    hv::setInvalidCredentialsHandler(nullptr);
    CNPEventsListener::sharedInstance().setEventsDelegate(nullptr);
    CNPEventsListener::sharedInstance().setCommandsDelegate(nullptr);
    CNPRequest::sharedInstance().setSource(std::nullopt);
    CNPFinalize();
    if (cloud) cloud->stop();
  }

  cv::testing::TemporaryRoot temporaryRoot{"agent-cloudsim"};
  std::unique_ptr<cloudsim::Server> cloud;
  CNPRequest& request = CNPRequest::sharedInstance();
  // A plain int is enough because the handler runs on the calling thread, which here is the test's
  // own thread.
  int invalidations = 0;
};

TEST_F(LocalCloud, EnrolmentServicesPushAndInvalidationAgreeWithTheCloud) {
  HVError error;
  // The account is created with login token LOGIN-1, and its user token is what retrieve and
  // connect must later return.
  const std::string userToken = cloud->addAccount("ada@example.com", {"LOGIN-1"}, false, &error);
  ASSERT_FALSE(userToken.empty()) << Describe(error);

  auto bootstrapApp = [&](const std::string& url) {
    return cv::Value::Dict({{"app_id", "com.corvane.protmac"}, {"app_url", url}, {"app_version", "1.0"}});
  };
  // One bootstrap app has an ftp URL and one points at the server; retrieve must keep only the
  // second.
  ASSERT_TRUE(cloud->call("add_bootstrap",
                          cv::Value::Dict({{"token", "BOOT-1"},
                                           {"account", "ada@example.com"},
                                           {"apps", cv::Value::List({bootstrapApp("ftp://h/p.xar"),
                                                                     bootstrapApp(cloud->baseURL() + "/p.xar")})},
                                           {"login_url", "https://127.0.0.1/login"}}),
                          &error))
      << Describe(error);
  auto bootstrap = hv::retrieve(request, "BOOT-1", &error);
  ASSERT_TRUE(bootstrap) << Describe(error);
  EXPECT_EQ(*bootstrap->find("user_token"), cv::Value(userToken));
  EXPECT_EQ(*bootstrap->find("apps"), cv::Value::List({bootstrapApp(cloud->baseURL() + "/p.xar")}));

  bool anonymous = true;
  // anonymous starts as true, so the later check proves that the function overwrote it.
  auto token = hv::connectUsingLoginToken(request, "LOGIN-1", false, &anonymous, &error);
  ASSERT_TRUE(token) << Describe(error);
  EXPECT_EQ(*token, userToken);
  EXPECT_FALSE(anonymous);
  auto device = hv::registerAgentUsingUserToken(request, userToken, std::string("BOOT-1"), &error);
  ASSERT_TRUE(device) << Describe(error);

  const std::string bundle = "com.corvane.agent";
  // From here on, the shared source carries the registered device and the user token, which the
  // services without their own source send.
  request.setSource(CNPSource::sourceWithAppID(bundle, *device, userToken));
  const cv::Value record = cv::Value::Dict({{"app_id", "com.corvane.vpn"},
                                            {"enable", 1},
                                            {"url", cloud->baseURL() + "/modules/vpn.xar"},
                                            {"latest_version", "2.0"},
                                            {"md5", "0123456789abcdef0123456789abcdef"},
                                            {"product_name", "VPN"}});
  // The account is given one app record, so list_apps must return exactly that one.
  ASSERT_TRUE(cloud->assignToAccount("ada@example.com", {record}, false, &error)) << Describe(error);
  auto apps = hv::listAppsWithError(request, &error);
  ASSERT_TRUE(apps && apps->isArray()) << Describe(error);
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ(*(*apps->array())[0].find("app_id"), cv::Value("com.corvane.vpn"));
  EXPECT_TRUE(hv::reportApp(request, "com.corvane.vpn", 1, std::string("2.0"), "OK", &error)) << Describe(error);
  EXPECT_TRUE(hv::pingWithAgentVersion(request, "1.3.0.25", "13.4.1", &error)) << Describe(error);
  auto info = hv::getInfoWithError(request, &error);
  ASSERT_TRUE(info && info->isDictionary()) << Describe(error);
  EXPECT_TRUE(hv::setDeviceAccounts(request, cv::Value::List({cv::Value::Dict({{"name", "ada"}})}), &error))
      << Describe(error);

  auto inbox = std::make_shared<Inbox>();
  CNPEventsListener& listener = CNPEventsListener::sharedInstance();
  listener.setEventsDelegate(inbox);
  listener.setCommandsDelegate(inbox);
  listener.setSource(request.source());
  // The destination names this device, so pushes addressed to it reach the listener.
  listener.setDestination(CNPDestination::destinationWithAppID(bundle, *device));
  ASSERT_TRUE(listener.startWithError(&error)) << Describe(error);
  ASSERT_TRUE(cloud->pushEvent(*device, "account_changed", &error)) << Describe(error);
  ASSERT_TRUE(inbox->waitFor(1));
  const std::string commandID = cloud->pushCommand(*device, "install_update", cv::Value::Dict({{"md5", "x"}}), &error);
  ASSERT_FALSE(commandID.empty()) << Describe(error);
  // Waiting for two items ensures the event arrived before the command, as the next check expects.
  ASSERT_TRUE(inbox->waitFor(2));
  EXPECT_EQ(inbox->items, (std::vector<std::string>{"event account_changed", "command install_update"}));
  EXPECT_EQ(inbox->lastCommandID, commandID);
  listener.stop();

  // The pushed command stays pending until it is completed, after which the pending list is empty.
  auto pending = request.getCommandsWithError(&error);
  ASSERT_TRUE(pending) << Describe(error);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].commandID, commandID);
  EXPECT_TRUE(request.completeCommand(commandID, {{"status", "ok"}, {"version", "1.3.0.25"}}, &error))
      << Describe(error);
  pending = request.getCommandsWithError(&error);
  ASSERT_TRUE(pending) << Describe(error);
  EXPECT_TRUE(pending->empty());

  // Nothing so far has fired the handler; after the account is invalidated, the next request fails
  // with 32004 and fires it once.
  EXPECT_EQ(invalidations, 0);
  ASSERT_TRUE(cloud->invalidateAccount("ada@example.com", &error)) << Describe(error);
  EXPECT_FALSE(hv::listAppsWithError(request, &error));
  EXPECT_TRUE(error.is(CNPServiceErrorDomain, 32004)) << Describe(error);
  EXPECT_EQ(invalidations, 1);
}

}  // namespace
