/*
 * Exercises the shared push listener end to end against a local test cloud server that holds each
 * poll for kHoldSeconds. SetUp initializes the library with a one-second maximum back-off, points
 * both delegates at one Recorder, and sets the source and destination to DEVICE-1. TearDown stops
 * the listener and clears all four settings, because the listener is one process-wide instance
 * shared by every test. Recorder keeps one line per delivered item under its own lock and wakes
 * waiters, so tests block in waitFor instead of sleeping. Through onItem, a test can also act from
 * the push thread.
 */
#include "cloudlink/cnp_events_listener.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cloudlink/cnp_error.h"
#include "cloudlink/cnp_initialize.h"
#include "cloudlink/testing/cloud_fixture.h"

namespace {

using cnp::testing::CloudTestEnvironment;
using cnp::testing::TestCloudServer;
using namespace std::chrono_literals;

// Polls are held for 30 s here, so anything that arrives within the waits below came through a
// poll the server was holding, not through a later one.
constexpr unsigned kHoldSeconds = 30;
// Upper bound for every wait on polls or deliveries. It is a third of the hold time, so the server
// is still holding a poll when the wait ends.
constexpr auto kWait = 10s;

class Recorder : public CNPPushEventDelegate, public CNPPushCommandDelegate {
 public:
  void receivedEvent(const CNPPushEvent& event, CNPEventsListener& sender) override {
    record("event " + event.name, sender);
  }
  void receivedCommand(const CNPPushCommand& command, CNPEventsListener& sender) override {
    record("command " + command.name + " " + command.commandID + " " + Describe(cv::Value(command.params)), sender);
  }
  // True once at least count items are recorded, false after kWait. The predicate is checked again
  // after spurious wakeups, and it returns at once when the items are already there.
  bool waitFor(size_t count) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, kWait, [&] { return items_.size() >= count; });
  }
  std::vector<std::string> items() {
    std::lock_guard lock(lock_);
    return items_;
  }
  // Runs on the delivering thread after the item is recorded and Recorder's lock is released. A
  // callback that calls back into the listener, as stop does, therefore does not run under that
  // lock.
  std::function<void(CNPEventsListener&)> onItem;
  // Thread of the most recent delivery. A test compares it with its own thread to show that items
  // arrive on the listener's thread.
  std::thread::id lastThread;

 private:
  void record(std::string item, CNPEventsListener& sender) {
    {
      std::lock_guard lock(lock_);
      // The item is appended before notify_all, so a woken waitFor already sees the new count.
      items_.push_back(std::move(item));
      lastThread = std::this_thread::get_id();
    }
    changed_.notify_all();
    if (onItem) onItem(sender);
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> items_;
};

// Wire form of an event that PushItemFromValue accepts: kind "event" plus a string name.
cv::Value Event(const char* name) { return cv::Value::Dict({{"kind", "event"}, {"name", name}}); }

class CNPEventsListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env.ok()) << env.problem();
    HVError error;
    // The configuration caps the reconnect back-off at one second, so after the restart in
    // KeepsWorkingAfterTheServerRestarts a new poll comes well inside kWait.
    ASSERT_TRUE(env.initialize(HVNC_LIBRARY_PATH, "[push]\nmax_backoff_seconds = 1\n", &error)) << Describe(error);
    listener.setEventsDelegate(recorder);
    listener.setCommandsDelegate(recorder);
    listener.setSource(CNPSource::sourceWithAppID("com.corvane.agent", "DEVICE-1", "USER-1"));
    listener.setDestination(CNPDestination::destinationWithAppID("com.corvane.agent", "DEVICE-1"));
  }
  void TearDown() override {
    // Stops before clearing the delegates and identity, so the next test starts with a stopped
    // listener and nothing left set.
    listener.stop();
    listener.setEventsDelegate(nullptr);
    listener.setCommandsDelegate(nullptr);
    listener.setSource(std::nullopt);
    listener.setDestination(std::nullopt);
  }
  void start() {
    HVError error;
    ASSERT_TRUE(listener.startWithError(&error)) << Describe(error);
  }

  CloudTestEnvironment env{kHoldSeconds};
  CNPEventsListener& listener = CNPEventsListener::sharedInstance();
  // Held by shared_ptr so the listener can keep it. One object serves as both delegates, so events
  // and commands land in one ordered list.
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

// Checks the identity sent in the poll body, the order and text of delivered items, and that
// deliveries happen off the test thread.
TEST_F(CNPEventsListenerTest, PushedEventsAndCommandsReachTheDelegatesThroughTheHeldPoll) {
  start();
  ASSERT_TRUE(env.server().waitForPolls(1, kWait));
  EXPECT_EQ(*env.server().lastPoll().find("source"),
            cv::Value::Dict({{"app_id", "com.corvane.agent"}, {"device_id", "DEVICE-1"}, {"user_id", "USER-1"}}));
  EXPECT_EQ(*env.server().lastPoll().find("destination"),
            cv::Value::Dict({{"app_id", "com.corvane.agent"}, {"device_id", "DEVICE-1"}}));

  env.server().push(Event("applications_list_changed"));
  ASSERT_TRUE(recorder->waitFor(1));
  env.server().push(cv::Value::Dict({{"kind", "command"},
                                     {"command_id", "CMD-9"},
                                     {"name", "install_update"},
                                     {"params", cv::Value::Dict({{"md5", "abc"}})}}));
  ASSERT_TRUE(recorder->waitFor(2));
  EXPECT_EQ(recorder->items(), (std::vector<std::string>{"event applications_list_changed",
                                                         "command install_update CMD-9 {\n    md5 = abc;\n}"}));
  EXPECT_NE(recorder->lastThread, std::this_thread::get_id());
  // Each poll resumes after the items already delivered.
  ASSERT_TRUE(env.server().waitForPolls(3, kWait));
  // A third poll means the server answered twice and was polled again. A count that stays at two
  // shows that neither item was delivered a second time.
  EXPECT_EQ(recorder->items().size(), 2u);
}

TEST_F(CNPEventsListenerTest, MalformedItemsAreSkippedAndTheRestDelivered) {
  start();
  ASSERT_TRUE(env.server().waitForPolls(1, kWait));
  // Each of the next three fails PushItemFromValue: an event without a name, a command without a
  // command_id, and a bare string with no kind. Only the fourth item is delivered.
  env.server().push(cv::Value::Dict({{"kind", "event"}}));
  env.server().push(cv::Value::Dict({{"kind", "command"}, {"name", "x"}}));
  env.server().push(cv::Value("text"));
  env.server().push(Event("account_changed"));
  ASSERT_TRUE(recorder->waitFor(1));
  EXPECT_EQ(recorder->items(), (std::vector<std::string>{"event account_changed"}));
}

TEST_F(CNPEventsListenerTest, KeepsWorkingAfterTheServerRestarts) {
  start();
  ASSERT_TRUE(env.server().waitForPolls(1, kWait));
  env.server().push(Event("before"));
  ASSERT_TRUE(recorder->waitFor(1));

  // The restarted server listens on the same port, so the channel's own reconnect attempts reach
  // it without another start.
  const int port = env.server().port();
  env.server().stop();
  std::this_thread::sleep_for(300ms);  // let the channel notice and back off
  TestCloudServer restarted(env.tls(), kHoldSeconds);
  ASSERT_TRUE(restarted.start(port));
  ASSERT_TRUE(restarted.waitForPolls(1, kWait));
  restarted.push(Event("after"));
  ASSERT_TRUE(recorder->waitFor(2));
  // Both items arrive, in order, with no second start, which shows the channel reconnected by
  // itself.
  EXPECT_EQ(recorder->items(), (std::vector<std::string>{"event before", "event after"}));
  // Stopped here, while the restarted server still exists, rather than only in TearDown after it
  // is gone.
  listener.stop();
}

// Stopping clears isRunning at once, and an item pushed afterwards is not delivered within 300 ms.
// A second start for the same device then receives it.
TEST_F(CNPEventsListenerTest, NothingIsDeliveredAfterStop) {
  start();
  ASSERT_TRUE(env.server().waitForPolls(1, kWait));
  EXPECT_TRUE(listener.isRunning());
  listener.stop();
  EXPECT_FALSE(listener.isRunning());
  env.server().push(Event("late"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(recorder->items().empty());

  // Started again for the same device, it picks up what it missed.
  start();
  ASSERT_TRUE(recorder->waitFor(1));
  EXPECT_EQ(recorder->items(), (std::vector<std::string>{"event late"}));
}

TEST_F(CNPEventsListenerTest, ADelegateMayStopTheListenerMidBatch) {
  // Runs on the push thread inside the first delivery, so stop is called from within a delegate.
  // The second item of the same batch must then not be delivered.
  recorder->onItem = [](CNPEventsListener& sender) { sender.stop(); };
  start();
  ASSERT_TRUE(env.server().waitForPolls(1, kWait));
  env.server().pushBatch({Event("first"), Event("second")});
  ASSERT_TRUE(recorder->waitFor(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(recorder->items(), (std::vector<std::string>{"event first"}));
  EXPECT_FALSE(listener.isRunning());
}

// The first start fails on the missing device id while the library is loaded. After CNPFinalize, a
// complete source fails with not-initialized instead. Neither attempt leaves the listener running.
TEST_F(CNPEventsListenerTest, StartNeedsTheLibraryAndASourceWithADevice) {
  HVError error;
  listener.setSource(CNPSource::sourceWithAppID("com.corvane.agent", std::nullopt, "USER-1"));
  EXPECT_FALSE(listener.startWithError(&error));
  EXPECT_TRUE(error.is(CNPLibraryErrorDomain, kCNPLibraryErrorInvalidArgument));
  CNPFinalize();
  listener.setSource(CNPSource::sourceWithAppID("com.corvane.agent", "DEVICE-1", "USER-1"));
  EXPECT_FALSE(listener.startWithError(&error));
  EXPECT_TRUE(error.is(CNPLibraryErrorDomain, kCNPLibraryErrorNotInitialized));
  EXPECT_FALSE(listener.isRunning());
}

}  // namespace
