// cvagentd started by launchd from its job file in an installed-product root, against the local
// cloud: enrolment, re-registration, the login offer, invalid credentials and the network wait,
// all checked from files, logs and the credentials daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "cloudsim/server.h"
#include "foundation/system_info.h"
#include "platform/core/format.h"
#include "platform/core/root_path.h"
#include "platform/fs/files.h"
#include "platform/launchd/client.h"
#include "platform/launchd/launchd_harness.h"
#include "platform/serialization/json.h"
#include "platform/serialization/property_list.h"
#include "platform/system/passwd.h"
#include "platform/system/testing/console_session_writer.h"
#include "tools/product_root/product_root.h"

namespace {

using cv::launchd::testing::RunProgram;
using cv::launchd::testing::WaitUntil;
using namespace std::chrono_literals;

constexpr const char* kEmail = "ada@example.com";
constexpr const char* kBootstrapToken = "BOOT-1";
constexpr const char* kLoginURL = "https://127.0.0.1/login";
constexpr const char* kAgentJob = "com.corvane.agent";
// The agent logs this line each time it reaches its run loop, so counting it counts agent starts
// that got that far.
constexpr const char* kEnterRunLoop = "-----Enter runloop..";

// Counts non-overlapping matches, because the search resumes after the whole match: "aaaa"
// contains "aa" twice.
size_t Occurrences(const std::string& text, std::string_view needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// Each test gets a fresh root and a local cloud with one account; the test calls Install and then
// StartLaunchd, and the agent starts when launchd does.
class AgentStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloudsim::ServerOptions options;
    // The cloud keeps its state under the test root.
    options.stateDir = root_("/cloudsim");
    cloud_ = std::make_unique<cloudsim::Server>(options);
    HVError error;
    ASSERT_TRUE(cloud_->start(&error)) << Describe(error);
    // The account's token is what the credentials daemon must later report.
    userToken_ = cloud_->addAccount(kEmail);
    ASSERT_FALSE(userToken_.empty());
  }

  void TearDown() override {
    // launchd is stopped before the cloud.
    launchd_.stop();
    cloud_->stop();
  }

  // Lays out the product; the agent starts when launchd does.
  void Install(std::optional<std::string> bootstrapToken, bool withCloud = true) {
    cv::product::ProductRootOptions options;
    // Without a cloud endpoint the product has no network component configuration, which the
    // exit-104 test depends on.
    if (withCloud) options.cloud = cloud_->endpoint();
    options.logLevel = "debug";
    options.bootstrapToken = std::move(bootstrapToken);
    // The probe is installed in the agent folder, where readCredentials runs it.
    options.additionalPrograms = {CREDENTIALS_PROBE};
    HVError error;
    auto product = cv::product::MakeProductRoot(options, &error);
    ASSERT_TRUE(product) << Describe(error);
    product_ = *product;
  }

  void StartLaunchd(std::vector<std::string> environment = {}) {
    cv::launchd::testing::Daemon::Options options;
    // Lets a test pass variables such as CORVANE_PROC_NET to launchd.
    options.environment = std::move(environment);
    HVError error;
    ASSERT_TRUE(launchd_.start(root_.path(), options, &error)) << Describe(error);
  }

  // A missing or unreadable log counts as empty, so the waits keep polling instead of failing.
  std::string agentLog() const { return cv::fs::ReadTextFile(product_.agentLog).value_or(""); }

  // Waits until the agent reached its run loop `count` times in all.
  bool waitForRunLoop(size_t count) {
    // The log is kept across restarts, so the count is cumulative: after one restart the target is
    // 2.
    return WaitUntil([&] { return Occurrences(agentLog(), kEnterRunLoop) >= count; }, 60s);
  }
  bool waitForLog(std::string_view line, std::chrono::milliseconds limit = 30s) {
    return WaitUntil([&] { return agentLog().find(line) != std::string::npos; }, limit);
  }

  // Returns 0 when launchd has no job or no PID for it; ADD_FAILURE is used because gtest ASSERT
  // macros are allowed only in functions returning void.
  pid_t agentPID() const {
    HVError error;
    auto job = cv::launchd::Get(kAgentJob, &error);
    if (!job) ADD_FAILURE() << "launchd has no agent job: " << Describe(error);
    if (!job) return 0;
    const cv::Value value(*job);
    const cv::Value* pid = value.find("PID");
    return pid ? static_cast<pid_t>(pid->integerValue()) : 0;
  }

  // Ends the running agent; launchd starts it again (keep-alive).
  void restartAgent(size_t runLoopsSoFar) {
    // SIGKILL gives the agent no chance to exit on its own terms; the restart is detected from one
    // more run-loop line rather than from a new PID.
    const pid_t pid = agentPID();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(waitForRunLoop(runLoopsSoFar + 1)) << agentLog();
  }

  // The credentials as a client of the credentials daemon reads them.
  cv::Value readCredentials() const {
    // The probe prints JSON; output that fails to parse comes back as a string Value carrying
    // stdout and stderr so that assertion messages show it, and a missing "credentials" key gives
    // a null Value, which is what the invalid-credentials test waits for.
    auto result = RunProgram({product_.agentFolder + "/credentials_probe", "get"});
    auto parsed = cv::json::Parse(result.standardOutput);
    if (!parsed) return cv::Value("unreadable: " + result.standardOutput + result.standardError);
    const cv::Value* credentials = parsed->find("credentials");
    return credentials ? *credentials : cv::Value();
  }

  // A missing or unreadable plist gives a null Value, so comparisons fail instead of erroring.
  cv::Value readPlist(std::string_view path) const { return cv::plist::ReadFile(root_(path)).value_or(cv::Value()); }

  // A login application that records its arguments, one per line, where any user may write.
  std::string installRecordingLoginApp() {
    const std::string bundle = root_("/Library/Corvane/Hub/Agent/CorvaneHub.app");
    const std::string record = root_("/tmp/hub/arguments");
    EXPECT_TRUE(cv::fs::CreateDirectories(root_("/tmp/hub"), 0755));
    ::chmod(root_("/tmp/hub").c_str(), 01777);
    EXPECT_TRUE(cv::fs::CreateDirectories(bundle + "/Contents/MacOS", 0755));
    EXPECT_TRUE(cv::plist::WriteFile(bundle + "/Contents/Info.plist",
                                     cv::Value::Dict({{"CFBundleExecutable", "CorvaneHub"},
                                                      {"CFBundleIdentifier", "com.corvane.hub"}})));
    // The script writes to a .new file and renames it, so a test polling for the record never
    // reads it half-written.
    const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + ".new'\nmv '" + record +
                               ".new' '" + record + "'\n";
    EXPECT_TRUE(cv::fs::WriteFileAtomically(bundle + "/Contents/MacOS/CorvaneHub", std::string_view(script), 0755));
    return record;
  }

  cv::launchd::testing::TemporaryRoot root_;
  std::unique_ptr<cloudsim::Server> cloud_;
  cv::launchd::testing::Daemon launchd_;
  cv::product::ProductRoot product_;
  std::string userToken_;
};

TEST_F(AgentStartupTest, EnrolsFromTheBootstrapTokenAndReregistersOncePerBoot) {
  HVError error;
  ASSERT_TRUE(cloud_->call("add_bootstrap",
                           cv::Value::Dict({{"token", kBootstrapToken},
                                            {"account", kEmail},
                                            {"login_url", kLoginURL},
                                            {"service_id", "SERVICE-7"},
                                            {"apps", cv::Value::List({cv::Value::Dict({
                                                         {"app_id", "com.corvane.vpn"},
                                                         {"app_data", cv::Value::Dict({{"plan", "pro"}})},
                                                         {"product_name", "VPN"},
                                                         {"app_version", "2.0"},
                                                         {"app_url", "https://127.0.0.1/vpn.xar"},
                                                         {"md5", "0123456789abcdef0123456789abcdef"},
                                                         {"download_type", 1},
                                                         {"install_type", 2}})})}}),
                           &error))
      << Describe(error);
  // The token file ends in a newline, while the expected log line shows the token without it.
  ASSERT_NO_FATAL_FAILURE(Install(std::string(kBootstrapToken) + "\n"));
  // The test expects this file to be deleted once the token has been read.
  const std::string tokenFile = root_("/tmp/com.agent.bootstrap");
  ASSERT_NO_FATAL_FAILURE(StartLaunchd());
  ASSERT_TRUE(waitForRunLoop(1)) << agentLog();

  const std::string log = agentLog();
  EXPECT_NE(log.find("Installed with bootstrap token: YES"), std::string::npos);
  EXPECT_NE(log.find("Read bootstrap token from " + tokenFile + ": BOOT-1"), std::string::npos);
  EXPECT_NE(log.find("Launch credentials service: OK"), std::string::npos);
  EXPECT_NE(log.find("Credentials found."), std::string::npos);
  EXPECT_NE(log.find("Perform agent setup. New user: YES"), std::string::npos);
  EXPECT_FALSE(cv::fs::Exists(tokenFile));

  // The bootstrap reply is stored keyed by app_id with its app_data, plus "extra" holding
  // service_id and login_url.
  const cv::Value bootstrap = readPlist("/Library/Application Support/Corvane/Bootstrap.plist");
  EXPECT_EQ(bootstrap, cv::Value::Dict({{"com.corvane.vpn", cv::Value::Dict({{"plan", "pro"}})},
                                        {"extra", cv::Value::Dict({{"service_id", "SERVICE-7"},
                                                                   {"login_url", kLoginURL}})}}));
  // The app list is stored with renamed fields: app_id as id, product_name as name, app_version as
  // version, app_url as url.
  const cv::Value required = readPlist("/Library/Application Support/Corvane/agent/Required.plist");
  EXPECT_EQ(required, cv::Value::List({cv::Value::Dict({{"id", "com.corvane.vpn"},
                                                        {"name", "VPN"},
                                                        {"version", "2.0"},
                                                        {"url", "https://127.0.0.1/vpn.xar"},
                                                        {"md5", "0123456789abcdef0123456789abcdef"},
                                                        {"download_type", 1},
                                                        {"install_type", 2}})}));
  const cv::Value version = readPlist("/Library/Application Support/Corvane/agent/Version.plist");
  ASSERT_TRUE(version.isDictionary());
  EXPECT_TRUE(version.find("com.corvane.agent-version") && version.find("com.corvane.agent-version")->isString());
  EXPECT_GT(version.find("com.corvane.update-timestamp")->integerValue(), 0);

  // The daemon runs from the agent's job, and holds what the cloud registered.
  auto credentialsJob = cv::launchd::Get("com.corvane.credentials");
  ASSERT_TRUE(credentialsJob);
  EXPECT_GT(cv::Value(*credentialsJob).find("PID")->integerValue(), 0);
  // The account must have exactly one device, and the daemon must hold that device's id.
  cv::Array devices = cloud_->devices(kEmail);
  ASSERT_EQ(devices.size(), 1u);
  const std::string device = devices[0].find("device_id")->stringValue();
  cv::Value credentials = readCredentials();
  ASSERT_TRUE(credentials.isDictionary()) << cv::Describe(credentials);
  EXPECT_EQ(credentials.find("token")->stringValue(), userToken_);
  EXPECT_EQ(credentials.find("device")->stringValue(), device);

  // The next start is the first of this boot with stored credentials: it registers again, and
  // takes the identifier the cloud hands out now.
  ASSERT_TRUE(cloud_->addFault(cv::Value::Dict({{"service", "connect/app_mgmt"},
                                                {"method", "register_agent"},
                                                {"kind", "result"},
                                                {"result", cv::Value::Dict({{"device_id", "DEVICE-REPLACED"}})},
                                                {"count", 1}})));
  // The fault is used up by this restart's single register_agent call, so the daemon must now hold
  // DEVICE-REPLACED, with the token unchanged.
  ASSERT_NO_FATAL_FAILURE(restartAgent(1));
  EXPECT_EQ(Occurrences(agentLog(), "Obtaining device identifier.."), 2u);
  EXPECT_EQ(Occurrences(agentLog(), "Perform agent setup. New user: YES"), 2u);
  credentials = readCredentials();
  ASSERT_TRUE(credentials.isDictionary()) << cv::Describe(credentials);
  EXPECT_EQ(credentials.find("device")->stringValue(), "DEVICE-REPLACED");
  EXPECT_EQ(credentials.find("token")->stringValue(), userToken_);

  // Once per boot only.
  ASSERT_NO_FATAL_FAILURE(restartAgent(2));
  // Still two after the third start, so no new registration took place; setup ran with "New user:
  // NO" this time.
  EXPECT_EQ(Occurrences(agentLog(), "Obtaining device identifier.."), 2u);
  EXPECT_EQ(Occurrences(agentLog(), "Perform agent setup. New user: NO"), 1u);
}

TEST_F(AgentStartupTest, InvalidCredentialsAnswerClearsTheAccount) {
  // Enrolled on an earlier boot: the credentials are in the daemon, the boot time is not yet seen.
  ASSERT_NO_FATAL_FAILURE(Install(std::nullopt));
  ASSERT_NO_FATAL_FAILURE(StartLaunchd());
  ASSERT_TRUE(waitForRunLoop(1)) << agentLog();
  // Writes credentials straight into the daemon through the probe, as if enrolment had happened on
  // an earlier boot.
  auto written = RunProgram({product_.agentFolder + "/credentials_probe", "set",
                             "{\"token\": \"" + userToken_ + "\", \"device\": \"DEVICE-1\", \"type\": 0}"});
  ASSERT_NE(written.standardOutput.find("\"ok\":true"), std::string::npos) << written.standardOutput;
  // The agent is expected to delete this file when it clears the account.
  ASSERT_TRUE(cv::plist::WriteFile(root_("/Library/Application Support/Corvane/Account.plist"),
                                   cv::Value::Dict({{"email", kEmail}})));

  // Push polls come back every second, so a running listener shows in the cloud's records.
  ASSERT_TRUE(cloud_->call("settings", cv::Value::Dict({{"poll_seconds", 1}})));
  // Counts the recorded push polls; a failed call or a non-array answer counts as 0.
  auto pushPolls = [&] {
    auto records = cloud_->call("requests", cv::Value::Dict({{"endpoint", "/cnp/v1/push"}}));
    return records && records->isArray() ? records->array()->size() : size_t{0};
  };

  // The cloud answers the re-registration of this boot with 32004 (credentials no longer valid).
  ASSERT_TRUE(cloud_->addFault(cv::Value::Dict({{"service", "connect/app_mgmt"},
                                                {"method", "register_agent"},
                                                {"kind", "error"},
                                                {"code", 32004},
                                                {"count", 1}})));
  // The restart makes the agent re-register for this boot, and that call draws the 32004 answer.
  ASSERT_NO_FATAL_FAILURE(restartAgent(1));
  ASSERT_TRUE(waitForLog("[invalidCredentialsHandler]: Clearing user credentials..")) << agentLog();
  // The credentials are gone once the probe reports a null value for them.
  ASSERT_TRUE(WaitUntil([&] { return readCredentials().isNull(); })) << cv::Describe(readCredentials());
  EXPECT_TRUE(WaitUntil([&] { return !cv::fs::Exists(root_("/Library/Application Support/Corvane/Account.plist")); }))
      << agentLog();
  EXPECT_EQ(agentLog().find("[invalidCredentialsHandler]: Could not delete credentials"), std::string::npos);

  // The push listener has stopped: no more polls reach the cloud (a poll held when it stopped is
  // recorded once the cloud answers it, within a second).
  std::this_thread::sleep_for(3s);
  const size_t polls = pushPolls();
  std::this_thread::sleep_for(3s);
  // The count must not change across three more seconds.
  EXPECT_EQ(pushPolls(), polls);
}

TEST_F(AgentStartupTest, BootstrapTokenOfAnotherOwnerIsIgnoredAndLeftInPlace) {
  ASSERT_NO_FATAL_FAILURE(Install(std::string(kBootstrapToken)));
  const std::string tokenFile = root_("/tmp/com.agent.bootstrap");
  auto nobody = cv::system::UserByName("nobody");
  ASSERT_TRUE(nobody);
  // With the token file owned by nobody the agent refuses to read it, leaves it in place, and
  // never asks the cloud to retrieve a bootstrap.
  ASSERT_EQ(::chown(tokenFile.c_str(), nobody->uid, nobody->gid), 0);
  ASSERT_NO_FATAL_FAILURE(StartLaunchd());
  ASSERT_TRUE(waitForRunLoop(1)) << agentLog();

  const std::string log = agentLog();
  EXPECT_NE(log.find("Bad ownership/permissions on " + tokenFile), std::string::npos);
  EXPECT_NE(log.find("Installed with bootstrap token: NO"), std::string::npos);
  EXPECT_EQ(log.find("Read bootstrap token"), std::string::npos);
  EXPECT_NE(log.find("Credentials not found"), std::string::npos);
  EXPECT_TRUE(cv::fs::Exists(tokenFile));
  EXPECT_TRUE(cloud_->requests("connect/app_bootstrap", "retrieve").empty());
}

TEST_F(AgentStartupTest, WithoutCredentialsTheConsoleUserIsOfferedTheLogin) {
  // A bootstrap the cloud does not know leaves no credentials; the login link comes from an
  // earlier bootstrap reply.
  ASSERT_NO_FATAL_FAILURE(Install(std::string("BOOT-UNKNOWN")));
  ASSERT_TRUE(cv::fs::CreateDirectories(root_("/Library/Application Support/Corvane")));
  // Holds only the login link, which the agent must pass to the login app.
  ASSERT_TRUE(cv::plist::WriteFile(root_("/Library/Application Support/Corvane/Bootstrap.plist"),
                                   cv::Value::Dict({{"extra", cv::Value::Dict({{"login_url", kLoginURL}})}})));
  const std::string record = installRecordingLoginApp();
  // The login app is launched for the console user, here nobody.
  ASSERT_TRUE(cv::system::testing::LogInConsoleSession("nobody"));
  auto nobody = cv::system::UserByName("nobody");
  ASSERT_TRUE(nobody);

  ASSERT_NO_FATAL_FAILURE(StartLaunchd());
  ASSERT_TRUE(waitForRunLoop(1)) << agentLog();
  std::string log = agentLog();
  EXPECT_NE(log.find("Failed [connect/app_bootstrap - retrieve]"), std::string::npos);
  EXPECT_NE(log.find("Login link: " + std::string(kLoginURL)), std::string::npos);
  EXPECT_NE(log.find("Launch login app with custom login link"), std::string::npos);
  EXPECT_NE(log.find(cv::Format("Launch login app for %d with [-bootstrap]: OK", int64_t{nobody->uid})),
            std::string::npos)
      << log;
  ASSERT_TRUE(WaitUntil([&] { return cv::fs::Exists(record); }));
  // The record holds one argument per line, so a first launch with -bootstrap leaves
  // "-bootstrap\n".
  EXPECT_EQ(cv::fs::ReadTextFile(record).value_or(""), "-bootstrap\n");

  // The next console user is offered the login too, without arguments.
  ASSERT_TRUE(cv::fs::RemoveItem(record));
  // The agent must notice the logout, logging "No user logged in.", before the next login is
  // offered.
  ASSERT_TRUE(cv::system::testing::LogOutConsoleSession());
  ASSERT_TRUE(waitForLog("No user logged in.")) << agentLog();
  ASSERT_TRUE(cv::system::testing::LogInConsoleSession("nobody"));
  ASSERT_TRUE(waitForLog(cv::Format("Launch login app for %d with []: OK", int64_t{nobody->uid}))) << agentLog();
  ASSERT_TRUE(WaitUntil([&] { return cv::fs::Exists(record); }));
  // printf '%s\n' with no arguments still prints its format once, so a launch without arguments
  // leaves "\n".
  EXPECT_EQ(cv::fs::ReadTextFile(record).value_or("?"), "\n");
}

TEST_F(AgentStartupTest, WaitsForARouteThenGoesOn) {
  // The agent reads its route table from CORVANE_PROC_NET; a table with only the header line has
  // no routes, so the network counts as unreachable and the run loop is not reached.
  const std::string procNet = root_("/proc-net");
  ASSERT_TRUE(cv::fs::CreateDirectories(procNet));
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  ASSERT_TRUE(cv::fs::WriteFileAtomically(procNet + "/route", std::string_view(header), 0644));
  ASSERT_NO_FATAL_FAILURE(Install(std::nullopt));
  ASSERT_NO_FATAL_FAILURE(StartLaunchd({"CORVANE_PROC_NET=" + procNet}));
  ASSERT_TRUE(waitForLog("Network is reachable: NO")) << agentLog();
  EXPECT_EQ(agentLog().find(kEnterRunLoop), std::string::npos);

  // A default route (destination 00000000) makes the network reachable, and the agent goes on to
  // its run loop without a restart.
  const std::string route = header + "eth0\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
  ASSERT_TRUE(cv::fs::WriteFileAtomically(procNet + "/route", std::string_view(route), 0644));
  ASSERT_TRUE(waitForRunLoop(1)) << agentLog();
  EXPECT_NE(agentLog().find("Network is reachable: YES"), std::string::npos);
}

TEST_F(AgentStartupTest, IdleInItsRunLoopTheAgentUsesNoCPU) {
  ASSERT_NO_FATAL_FAILURE(Install(std::nullopt));
  ASSERT_NO_FATAL_FAILURE(StartLaunchd());
  ASSERT_TRUE(waitForRunLoop(1)) << agentLog();
  const pid_t pid = agentPID();
  ASSERT_GT(pid, 0);
  auto cpuTicks = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis; utime and stime are the 14th and 15th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int index = 3; fields >> field; ++index) {
      if (index == 14 || index == 15) ticks += std::stoll(field);
    }
    return ticks;
  };
  // One second lets start-up work settle before the baseline is taken.
  std::this_thread::sleep_for(1s);
  const long long before = cpuTicks();
  std::this_thread::sleep_for(3s);
  // A tick is 10 ms: an idle agent stays at or near zero over three seconds.
  EXPECT_LE(cpuTicks() - before, 2);
}

TEST_F(AgentStartupTest, ExitsWith104WithoutTheNetworkComponentConfiguration) {
  // With no cloud endpoint the network component configuration is missing.
  ASSERT_NO_FATAL_FAILURE(Install(std::nullopt, /*withCloud=*/false));
  const std::string procNet = root_("/proc-net");
  ASSERT_TRUE(cv::fs::CreateDirectories(procNet));
  // A default route is written so the agent gets past the network wait.
  ASSERT_TRUE(cv::fs::WriteFileAtomically(
      procNet + "/route",
      std::string_view("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                       "eth0\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"),
      0644));
  // The agent is run directly rather than through launchd so its exit status can be checked.
  auto result = RunProgram({product_.agentFolder + "/cvagentd"},
                           {"CORVANE_ROOT=" + root_.path(), "CORVANE_PROC_NET=" + procNet});
  EXPECT_EQ(result.status, 104);
  EXPECT_NE(agentLog().find("Initialize CNPCloudlink.framework: "), std::string::npos) << agentLog();
  // It exits before it asks for a device identifier.
  EXPECT_EQ(agentLog().find("Obtaining device identifier"), std::string::npos);
}

}  // namespace
