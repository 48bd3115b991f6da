// The long-poll push channel and commands, with the cursor rules of the wire protocol.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "cloudsim/test_client.h"

namespace cloudsim::testing {
namespace {

// Runs push-channel scenarios against a local cloud. pollNow asks with a zero hold, so a poll with
// nothing pending returns at once. pollHeld issues the poll on its own thread and returns after a
// short pause, leaving the caller to push and then call get(). CursorOf gives -1 when a reply
// carries no cursor, which the ASSERT_GE checks then catch.
class PushTest : public CloudTest {
 protected:
  // Polls that find nothing return at once.
  cv::Value pollNow(const Enrolment& device, int64_t cursor) { return wire().poll(device.source, cursor, 0.0); }
  // A poll on another thread, held by the server (its hold is 30 s) until something is pushed.
  std::future<cv::Value> pollHeld(const Enrolment& device, int64_t cursor) {
    auto future = std::async(std::launch::async, [this, source = device.source, cursor] {
      // A separate client per held poll keeps it off the fixture's connection, which the test
      // thread goes on using meanwhile.
      WireClient client(cloud().port(), cloud().caFile());
      return client.poll(source, cursor);
    });
    // Give the poll time to reach the server; delivery does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return future;
  }
  static int64_t CursorOf(const cv::Value& reply) {
    const cv::Value* cursor = reply.find("cursor");
    return cursor ? cursor->integerValue(-1) : -1;
  }
  static cv::Value Event(const std::string& name) { return cv::Value::Dict({{"kind", "event"}, {"name", name}}); }
};

TEST_F(PushTest, AHeldPollReturnsWithTheEventPushedMeanwhile) {
  Enrolment device = enrol("push@example.com");
  // A poll from cursor 0 on a fresh device returns at once with the device's current cursor.
  int64_t cursor = CursorOf(pollNow(device, 0));
  ASSERT_GE(cursor, 0);
  auto poll = pollHeld(device, cursor);
  ASSERT_TRUE(cloud().pushEvent(device.deviceID, "applications_list_changed"));
  cv::Value reply = poll.get();
  EXPECT_EQ(*reply.find("items"), cv::Value::List({Event("applications_list_changed")}));
  EXPECT_GT(CursorOf(reply), cursor);
}

TEST_F(PushTest, ItemsAfterTheCursorAreDeliveredUntilAcknowledged) {
  Enrolment device = enrol("cursor@example.com");
  cloud().pushEvent(device.deviceID, "account_changed");
  cloud().pushEvent(device.deviceID, "applications_list_changed");

  // Both events pushed before the first poll come back together, in push order.
  cv::Value first = pollNow(device, 0);
  EXPECT_EQ(*first.find("items"), cv::Value::List({Event("account_changed"), Event("applications_list_changed")}));
  int64_t cursor = CursorOf(first);
  // Asking again with the returned cursor acknowledges both, so nothing is left to deliver.
  EXPECT_EQ(*pollNow(device, cursor).find("items"), cv::Value::List());

  cloud().pushEvent(device.deviceID, "account_deleted");
  cv::Value next = pollNow(device, cursor);
  EXPECT_EQ(*next.find("items"), cv::Value::List({Event("account_deleted")}));
  // A reply that got lost is asked for again with the old cursor: nothing is lost.
  EXPECT_EQ(*pollNow(device, cursor).find("items"), cv::Value::List({Event("account_deleted")}));
  // Polling with the newer cursor acknowledges account_deleted as well.
  EXPECT_EQ(*pollNow(device, CursorOf(next)).find("items"), cv::Value::List());
  // Acknowledged items are forgotten.
  EXPECT_EQ(cloud().devices().at(0).find("push_items")->size(), 0u);
}

TEST_F(PushTest, AnUnknownCursorGetsEverythingStillHeld) {
  Enrolment device = enrol("unknown@example.com");
  cloud().pushEvent(device.deviceID, "account_changed");
  // known is the cursor after account_changed; device_removed is then queued as the next item.
  int64_t known = CursorOf(pollNow(device, 0));
  cloud().pushEvent(device.deviceID, "device_removed");
  // A cursor far away (123456) and one past the newest item (known + 7) both count as unknown.
  // Each gets every held item and the cursor of the newest one, known + 1.
  for (int64_t foreign : {int64_t{123456}, known + 7}) {
    cv::Value reply = pollNow(device, foreign);
    EXPECT_EQ(*reply.find("items"), cv::Value::List({Event("account_changed"), Event("device_removed")})) << foreign;
    EXPECT_EQ(CursorOf(reply), known + 1);
  }
}

TEST_F(PushTest, ARestartedCloudKeepsDeliveringToAResumedCursor) {
  Enrolment device = enrol("restart@example.com");
  cloud().pushEvent(device.deviceID, "account_changed");
  int64_t cursor = CursorOf(pollNow(device, 0));

  // The restarted cloud must still accept the cursor handed out before the restart and deliver
  // only what is pushed afterwards.
  restart();

  auto poll = pollHeld(device, cursor);
  ASSERT_TRUE(cloud().pushEvent(device.deviceID, "applications_list_changed"));
  EXPECT_EQ(*poll.get().find("items"), cv::Value::List({Event("applications_list_changed")}));
}

TEST_F(PushTest, CommandsArePushedListedAndCompletedOnce) {
  Enrolment device = enrol("commands@example.com");
  cv::Value params = cv::Value::Dict({{"update_version", "2.0"}, {"filelink", "https://x/u.xar"}, {"md5", "m"}});
  std::string commandID = cloud().pushCommand(device.deviceID, "install_update", params);
  ASSERT_FALSE(commandID.empty());
  cv::Value pushed = cv::Value::Dict(
      {{"kind", "command"}, {"command_id", commandID}, {"name", "install_update"}, {"params", params}});
  // A command arrives on the push channel with its id, name and params, marked with kind
  // "command".
  EXPECT_EQ(*pollNow(device, 0).find("items"), cv::Value::List({pushed}));

  auto list = [&] {
    return wire().postJSON("/cnp/v1/commands", cv::Value::Dict({{"source", device.source}})).json.value_or(cv::Value());
  };
  auto complete = [&](const cv::Value& id, const cv::Value& status) {
    return wire()
        .postJSON("/cnp/v1/commands/complete",
                  cv::Value::Dict({{"source", device.source}, {"command_id", id}, {"status", status}}))
        .json.value_or(cv::Value());
  };
  // The same pending command is also listed by /cnp/v1/commands, without the "kind" field.
  EXPECT_EQ(ResultOf(list()), cv::Value::List({cv::Value::Dict(
                                  {{"command_id", commandID}, {"name", "install_update"}, {"params", params}})}));
  cv::Value ok = cv::Value::Dict({{"status", "ok"}, {"version", "1.3.0.25"}});
  // Completion replies with an empty result and takes the command off the pending list.
  EXPECT_EQ(complete(commandID, ok), cv::Value::Dict({{"result", cv::Dictionary{}}}));
  EXPECT_EQ(ResultOf(list()), cv::Value::List());
  // Completed again (pushed and fetched both ran it): accepted, the first status stands.
  EXPECT_EQ(complete(commandID, cv::Value::Dict({{"status", "error"}})), cv::Value::Dict({{"result", cv::Dictionary{}}}));
  // The admin "commands" view keeps the completed command with its first status, "ok" plus the
  // version.
  cv::Value stored = cloud().call("commands", cv::Value::Dict({{"device", device.deviceID}}))->find("commands")->array()->at(0);
  EXPECT_EQ(*stored.find("status"), ok);
  // A completed command is no longer waiting in the push queue either.
  EXPECT_EQ(*pollNow(device, 0).find("items"), cv::Value::List());

  // An unknown id gets kUnknownCommand. A status that is not an object, or an id that is not a
  // string, gets kInvalidParams.
  EXPECT_EQ(ErrorCodeOf(complete("no-such-command", ok)), kUnknownCommand);
  EXPECT_EQ(ErrorCodeOf(complete(commandID, "ok")), kInvalidParams);
  EXPECT_EQ(ErrorCodeOf(complete(7, ok)), kInvalidParams);
}

// Removing the device answers the held poll with kInvalidCredentials, and later polls from it get
// the same code.
TEST_F(PushTest, RemovingTheDeviceEndsItsHeldPollWith32004) {
  Enrolment device = enrol("removed@example.com");
  auto poll = pollHeld(device, CursorOf(pollNow(device, 0)));
  ASSERT_TRUE(cloud().removeDevice(device.deviceID));
  EXPECT_EQ(ErrorCodeOf(poll.get()), kInvalidCredentials);
  EXPECT_EQ(ErrorCodeOf(pollNow(device, 0)), kInvalidCredentials);
}

TEST_F(PushTest, StoppingTheCloudAnswersHeldPolls) {
  Enrolment device = enrol("stop@example.com");
  auto poll = pollHeld(device, CursorOf(pollNow(device, 0)));
  cloud().stop();
  cv::Value reply = poll.get();
  // Stopping may close the connection instead of replying, so only a dictionary reply is checked
  // for an empty item list.
  if (reply.isDictionary()) {
    EXPECT_EQ(*reply.find("items"), cv::Value::List());
  }
}

TEST_F(PushTest, PollsNeedAKnownDeviceAndANumericCursor) {
  Enrolment device = enrol("poll@example.com");
  // An unknown device id and a wrong user token both get kInvalidCredentials.
  EXPECT_EQ(ErrorCodeOf(wire().poll(Source("not-a-device", device.userToken), 0, 0.0)), kInvalidCredentials);
  EXPECT_EQ(ErrorCodeOf(wire().poll(Source(device.deviceID, "wrong-token"), 0, 0.0)), kInvalidCredentials);
  // A cursor sent as the string "7" is refused with kInvalidParams rather than converted.
  HTTPReply reply = wire().postJSON("/cnp/v1/push", cv::Value::Dict({{"source", device.source}, {"cursor", "7"}}));
  EXPECT_EQ(ErrorCodeOf(reply.json.value_or(cv::Value())), kInvalidParams);
}

}  // namespace
}  // namespace cloudsim::testing
