// The cloud as a separate program: killed and restarted with its state, scripted with
// cloudsimctl, and never left running.
#include "cloudsim/child_server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>

#include "cloudsim/test_client.h"
#include "platform/fs/files.h"
#include "platform/serialization/json.h"

namespace cloudsim::testing {
namespace {

// Runs a shell command and returns all it wrote to stdout; stderr is only captured if the command
// redirects it. Returns empty if popen fails.
std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  size_t read = 0;
  while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, read);
  ::pclose(pipe);
  return output;
}

class ChildServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ChildServerOptions options;
    options.stateDir = scratch_ / "state";
    // Passed to the child as --poll-seconds.
    options.pollSeconds = 30;
    child_ = std::make_unique<ChildServer>(options);
    HVError error;
    ASSERT_TRUE(child_->start(&error)) << Describe(error);
  }

  TempDir scratch_;
  std::unique_ptr<ChildServer> child_;
};

TEST_F(ChildServerTest, AKilledCloudComesBackWithItsStateOnTheSamePort) {
  std::string token = child_->addAccount("child@example.com", {"LOGIN-C"});
  ASSERT_FALSE(token.empty());
  WireClient wire(child_->port(), child_->caFile());
  // Registers a device through the device-facing API, so that both device state and a pushed event
  // exist to survive the kill.
  cv::Value registered = ResultOf(wire.request("connect/app_mgmt", "register_agent", Source("HW-C", token),
                                               cv::Value::Dict({{"device_type", "computer"}})));
  std::string deviceID = registered.find("device_id") ? registered.find("device_id")->stringValue() : "";
  ASSERT_FALSE(deviceID.empty());
  ASSERT_TRUE(child_->pushEvent(deviceID, "account_changed"));
  int port = child_->port();

  // SIGKILL gives the child no chance to shut down, so only what it had already written to its
  // state folder can survive.
  child_->kill();
  EXPECT_FALSE(child_->running());
  HVError error;
  ASSERT_TRUE(child_->restart(&error)) << Describe(error);
  // restart reuses the old port, so the same WireClient keeps working.
  EXPECT_EQ(child_->port(), port);

  cv::Value source = Source(deviceID, token);
  EXPECT_TRUE(ResultOf(wire.request("connect/app_mgmt", "list_apps", source)).isArray());
  cv::Value poll = wire.poll(source, 0, 0.0);
  // The event pushed before the kill is still queued after the restart.
  EXPECT_EQ(*poll.find("items"), cv::Value::List({cv::Value::Dict({{"kind", "event"}, {"name", "account_changed"}})}));
}

TEST_F(ChildServerTest, StoppingLeavesNoProcessAndNoEndpointBehind) {
  pid_t pid = child_->pid();
  ASSERT_GT(pid, 0);
  // The child ends its SIGTERM shutdown with exit status 0, not 143.
  EXPECT_EQ(child_->stop(), 0);
  // Signal 0 only checks whether the process exists; ESRCH means the pid is gone.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // start removed earlier files and stop deletes none, so their absence shows the child removed
  // its own endpoint and port files on exit.
  EXPECT_FALSE(cv::fs::Exists(EndpointFile(scratch_ / "state")));
  EXPECT_FALSE(cv::fs::Exists(PortFile(scratch_ / "state")));
  HVError error;
  EXPECT_FALSE(child_->call("accounts", {}, &error));
}

TEST_F(ChildServerTest, CloudsimctlScriptsTheCloud) {
  // cloudsimctl is looked up in the same folder as the cloudsim program under test.
  std::string ctl = (std::filesystem::path(BuiltCloudsim()).parent_path() / "cloudsimctl").string();
  std::string state = scratch_ / "state";
  std::string prefix = ctl + " --state " + state + " ";

  std::string token = RunCommand(prefix + "add-account --email ctl@example.com --login-token LOGIN-CTL --field user_token");
  ASSERT_EQ(token.size(), 33u) << token;  // 32 hex digits and a newline
  token.pop_back();
  EXPECT_NE(RunCommand(prefix + "hvnc-ini").find("endpoint = " + child_->baseURL() + "\n"), std::string::npos);
  EXPECT_EQ(RunCommand(prefix + "endpoint"), child_->baseURL() + "\n");

  WireClient wire(child_->port(), child_->caFile());
  cv::Value registered = ResultOf(wire.request("connect/app_mgmt", "register_agent", Source("HW", token), cv::Dictionary{}));
  std::string deviceID = registered.find("device_id")->stringValue();
  RunCommand(prefix + "assign --account ctl@example.com --notify --app-id com.corvane.vpn --url https://x/vpn.xar "
               "--version 2.0 --md5 0123456789abcdef0123456789abcdef --name VPN");
  // A command id printed with --field is 36 characters plus the newline.
  EXPECT_EQ(RunCommand(prefix + "push-command " + deviceID + " install_update '{\"update_version\": \"9\"}' --field command_id")
                .size(),
            37u);
  cv::Value apps = ResultOf(wire.request("connect/app_mgmt", "list_apps", Source(deviceID, token)));
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(*apps.array()->at(0).find("latest_version"), cv::Value("2.0"));
  cv::Value poll = wire.poll(Source(deviceID, token), 0, 0.0);
  // Two items wait for the device: the change notice from assign --notify and the pushed command.
  EXPECT_EQ(poll.find("items")->size(), 2u);

  RunCommand(prefix + "publish-update --version 9.1 --link https://x/agent.xar --md5 abc");
  EXPECT_EQ(cv::json::Parse(wire.get("/Agent_update/update.json").body),
            cv::Value::Dict({{"version", "9.1"}, {"link", "https://x/agent.xar"}, {"md5", "abc"}}));
  EXPECT_NE(RunCommand(prefix + "requests --service connect/app_mgmt --method list_apps").find("list_apps"), std::string::npos);
  // 2>&1 brings cloudsimctl's complaint about an unknown command into the captured output.
  EXPECT_NE(RunCommand(prefix + "explode 2>&1").find("unknown command"), std::string::npos);
}

}  // namespace
}  // namespace cloudsim::testing
