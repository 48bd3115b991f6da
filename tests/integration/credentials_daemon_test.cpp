// The credentials daemon end to end: launchd in a temporary root runs cvcredentialsd from the job the
// agent submits, signed with the test PKI's team A, and separate client processes (signed as team A
// or team B) reach it through HVCredentialsService or bare connections.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "accounts/credentials_job.h"
#include "accounts/credentials_protocol.h"
#include "accounts/keychain.h"
#include "foundation/launch_job.h"
#include "foundation/system_info.h"
#include "platform/core/format.h"
#include "platform/fs/files.h"
#include "platform/launchd/launchd_harness.h"
#include "platform/security/code_signer.h"
#include "platform/security/os_status.h"
#include "platform/serialization/json.h"
#include "tools/pki/test_support.h"

namespace {

namespace sec = cv::security;
using cv::launchd::testing::Daemon;
using cv::launchd::testing::ProgramResult;
using cv::launchd::testing::RunProgram;
using cv::launchd::testing::TemporaryRoot;
using cv::launchd::testing::WaitUntil;

// Label under which launchd holds the daemon's job; the tests remove the job and read its PID
// through this label.
constexpr const char* kJobLabel = "com.corvane.credentials";
// Keychain and log paths are written as seen inside the temporary root; root_() turns them into
// real paths before any file access.
constexpr const char* kPrivateKeychain = "/Library/Application Support/Corvane/agent/Account.keychain";
constexpr const char* kLegacyKeychain = "/Library/Keychains/System.keychain";
constexpr const char* kDaemonLog = "/Library/Logs/Corvane/agent/com.corvane.credentials.log";
// Name of the keychain item the credentials live under, used when a test writes or reads a
// keychain directly instead of going through the daemon.
const std::string kItem(kHVCredentialsKeychainItem);

cv::Dictionary Credentials(const std::string& token) {
  return {{"token", token}, {"device", "device-" + token}, {"type", 0},
          {"data", cv::Value::Dict({{"email", token + "@example.com"}})}};
}

// Used for probe arguments and failure messages; a failed serialization yields the empty string
// instead of stopping the test.
std::string JSON(const cv::Dictionary& dictionary) { return cv::json::Serialize(cv::Value(dictionary)).value_or(""); }

// Each test gets a fresh temporary root holding the platform anchors, the daemon binary signed as
// team A, one probe copy signed as team A and one as team B, and a launchd started in that root.
class CredentialsDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HVError error;
    // The anchors go in first so that signatures made with the test PKI can be checked inside the
    // root.
    ASSERT_TRUE(pki_.installPlatformAnchors(root_.path(), &error)) << Describe(error);
    ASSERT_TRUE(cv::fs::CreateDirectories(root_("/Library/Corvane/Hub/Agent")));
    ASSERT_TRUE(cv::fs::CreateDirectories(root_("/Library/Logs/Corvane/agent")));
    // The daemon is signed as team A, the team its clients must belong to.
    ASSERT_TRUE(SignedCopy(CVCREDENTIALSD, root_("/Library/Corvane/Hub/Agent/cvcredentialsd"), pki_.teamA));
    ASSERT_TRUE(SignedCopy(CREDENTIALS_PROBE, probeA_, pki_.teamA));
    ASSERT_TRUE(SignedCopy(CREDENTIALS_PROBE, probeB_, pki_.teamB));
    // launchd starts last, once every binary it may run is already in place.
    ASSERT_TRUE(launchd_.start(root_.path(), &error)) << Describe(error);
  }

  // False on a failed copy or a failed signing; the signing error is reported here so the caller's
  // ASSERT only has to stop setup.
  bool SignedCopy(const std::string& from, const std::string& to, const cv::pki::Identity& leaf) {
    HVError error;
    if (!cv::pki::CopyFile(from, to)) return false;
    const bool signedCopy = sec::SignCode(to, pki_.signingIdentity(leaf), {}, &error);
    EXPECT_TRUE(signedCopy) << Describe(error);
    return signedCopy;
  }

  // Submits the daemon's job as the agent does and waits until both services are checked in.
  void SubmitDaemon() {
    HVError error;
    // Acceptance of the job does not mean the daemon is ready, hence the wait for its first start.
    ASSERT_TRUE(HVLaunchJob::submit(HVCredentialsDaemonJob(), &error)) << Describe(error);
    WaitForDaemonStart(1);
  }

  // The daemon enters its run loop once both services are checked in; waits for its `count`th start.
  void WaitForDaemonStart(size_t count) {
    // Starts are counted by the run-loop log line, so after a restart the line left from the first
    // start does not satisfy the wait for the second.
    const bool started = WaitUntil([&] { return Occurrences(daemonLog(), "Runloop - enter") >= count; });
    EXPECT_TRUE(started) << launchd_.log() << daemonLog();
  }

  // The search resumes one character past each hit, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  static size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }

  // A log that does not exist yet reads as empty, so the waits keep polling instead of failing.
  std::string daemonLog() const { return cv::fs::ReadTextFile(root_(kDaemonLog)).value_or(""); }

  // Runs a probe command; its one JSON answer.
  cv::Dictionary Probe(const std::string& probe, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {probe};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // Each probe run is its own process, so every call opens a new connection that the daemon
    // checks as a new client.
    ProgramResult result = RunProgram(command);
    EXPECT_EQ(result.status, 0) << result.standardError;
    // The probe prints one JSON object; anything else is recorded as a failure and an empty
    // dictionary is returned, so the caller's checks find no keys.
    auto answer = cv::json::Parse(result.standardOutput);
    if (!answer || !answer->isDictionary()) {
      ADD_FAILURE() << "probe answered: " << result.standardOutput << result.standardError;
      return {};
    }
    return *answer->dictionary();
  }

  // Returns 0 when there is no error or its code is not an integer, so 0 here means no error code.
  static int64_t ErrorCode(const cv::Dictionary& answer) {
    auto error = answer.find("error");
    const cv::Value* code = error != answer.end() ? error->second.find("code") : nullptr;
    return code && code->isInteger() ? code->integerValue() : 0;
  }

  // What a client sees of a daemon that is not running: the socket it left behind refuses
  // (interrupted), or there is none (invalid).
  static void ExpectConnectionError(const cv::Dictionary& answer) {
    const int64_t code = ErrorCode(answer);
    // Both codes are accepted because which one a client gets depends on whether the daemon's
    // socket is still there.
    EXPECT_TRUE(code == 4097 || code == 4099) << JSON(answer);
    EXPECT_EQ(answer.at("error").find("domain")->stringValue(), kHVCocoaErrorDomain) << JSON(answer);
  }

  void ExpectStored(const cv::Dictionary& answer, const cv::Dictionary& credentials) {
    // Compares the whole dictionary, so an extra, missing or changed field fails.
    EXPECT_EQ(answer.at("credentials"), cv::Value(credentials)) << JSON(answer);
  }

  // root_ is declared before the probe paths because they are initialized from it, in declaration
  // order.
  TemporaryRoot root_;
  const cv::pki::TestPKI& pki_ = cv::pki::TestPKI::Shared();
  const std::string probeA_ = root_("/probe-a");
  const std::string probeB_ = root_("/probe-b");
  // Declared last, so it is destroyed first, before the temporary root.
  Daemon launchd_;
};

TEST_F(CredentialsDaemonTest, ServesItsOwnTeamOnlyEachServiceWithItsOneMethod) {
  SubmitDaemon();
  // The token has a distinctive prefix and suffix that are searched for in the keychain files' raw
  // bytes below.
  const cv::Dictionary credentials = Credentials("SECRET-TOKEN-5f1e2d3c");
  cv::Dictionary answer = Probe(probeA_, {"set", JSON(credentials)});
  EXPECT_EQ(answer["ok"], cv::Value(true)) << JSON(answer);
  EXPECT_EQ(answer["error"], cv::Value()) << JSON(answer);
  answer = Probe(probeA_, {"get"});
  ExpectStored(answer, credentials);
  EXPECT_EQ(answer["error"], cv::Value()) << JSON(answer);

  // Another team is refused on both services.
  for (const char* service : {"public", "internal"}) {
    // Team B asks each service for the one method that service does export, so the refusal can
    // only come from the team check.
    answer = Probe(probeB_, {"raw", service, std::string(service) == "public" ? "get" : "set"});
    EXPECT_EQ(answer["replied"], cv::Value(false)) << service;
    // A refused call never replies; the code arrives through the connection's error handler.
    EXPECT_EQ(ErrorCode(answer), 4099) << service << ": " << JSON(answer);
  }
  // The public service has no write and the internal one no read.
  for (const auto& [service, call] : {std::pair{"public", "set"}, std::pair{"internal", "get"}}) {
    // Team A now asks each service for the method it does not export; the code differs from the
    // team refusal's 4099.
    answer = Probe(probeA_, {"raw", service, call});
    EXPECT_EQ(answer["replied"], cv::Value(false)) << service;
    EXPECT_EQ(ErrorCode(answer), 4101) << service << ": " << JSON(answer);
  }
  // None of the refused calls changed the stored value.
  ExpectStored(Probe(probeA_, {"get"}), credentials);

  const std::string log = daemonLog();
  EXPECT_NE(log.find("--------Start--------"), std::string::npos) << log;
  EXPECT_NE(log.find("Runloop - enter"), std::string::npos) << log;
  EXPECT_NE(log.find("(probe-a)"), std::string::npos) << log;
  EXPECT_NE(log.find("Accept(public) "), std::string::npos) << log;
  EXPECT_NE(log.find("Accept(internal) "), std::string::npos) << log;
  // One connection per service from team B, each logged once with the process name.
  EXPECT_EQ(Occurrences(log, "(probe-b): "), 2u) << log;
  EXPECT_NE(log.find("Wrong team identifier TEAMBBBBBB, expecting TEAMAAAAAA"), std::string::npos) << log;
  EXPECT_NE(log.find("[inf]["), std::string::npos) << log;  // lines carry the Unix time

  // Nothing of the secret reaches the disk in the clear, and only root may read the keychains.
  for (const char* path : {kPrivateKeychain, kLegacyKeychain}) {
    auto bytes = cv::fs::ReadFile(root_(path));
    ASSERT_TRUE(bytes) << path;
    const std::string content(bytes->begin(), bytes->end());
    // The prefix and the suffix are searched separately, so a partial copy of the token also
    // fails.
    EXPECT_EQ(content.find("SECRET-TOKEN"), std::string::npos) << path;
    EXPECT_EQ(content.find("5f1e2d3c"), std::string::npos) << path;
    struct stat info{};
    ASSERT_EQ(::stat(root_(path).c_str(), &info), 0) << path;
    // Masking with 07777 includes the setuid, setgid and sticky bits, so the mode must be exactly
    // owner read and write.
    EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
    EXPECT_EQ(info.st_uid, 0u) << path;
  }
}

TEST_F(CredentialsDaemonTest, WithTheDaemonStoppedReadsFallBackToTheLegacyCopy) {
  SubmitDaemon();
  const cv::Dictionary credentials = Credentials("legacy-copy");
  ASSERT_EQ(Probe(probeA_, {"set", JSON(credentials)})["ok"], cv::Value(true));
  HVError error;
  // Removing the job unloads the daemon; no later call can bring it back.
  ASSERT_TRUE(HVLaunchJob::remove(kJobLabel, &error)) << Describe(error);

  // The read still returns the stored value, from the legacy keychain, while reporting the failed
  // connection.
  cv::Dictionary answer = Probe(probeA_, {"get"});
  ExpectStored(answer, credentials);
  ExpectConnectionError(answer);
  // Kept to compare with the error nested inside the keychain's error once the legacy copy is gone
  // too.
  const cv::Value connectionError = answer["error"];
  // Writes do not fall back: with the daemon gone the set fails with the connection error.
  answer = Probe(probeA_, {"set", JSON(Credentials("unsent"))});
  EXPECT_EQ(answer["ok"], cv::Value(false));
  ExpectConnectionError(answer);

  // Without the legacy copy: nil, the keychain's error carrying the connection error.
  ASSERT_TRUE(cv::fs::RemoveItem(root_(kLegacyKeychain)));
  answer = Probe(probeA_, {"get"});
  EXPECT_EQ(answer["credentials"], cv::Value()) << JSON(answer);
  const cv::Value reported = answer["error"];
  ASSERT_TRUE(reported.isDictionary()) << JSON(answer);
  EXPECT_EQ(reported.find("domain")->stringValue(), kHVKeychainErrorDomain) << JSON(answer);
  // Only domain and code of the nested error are compared, since the probe records no description
  // for it.
  EXPECT_EQ(reported.find("code")->integerValue(), sec::errSecItemNotFound) << JSON(answer);
  ASSERT_TRUE(reported.find("initial")) << JSON(answer);
  EXPECT_EQ(*reported.find("initial"), cv::Value::Dict({{"domain", kHVCocoaErrorDomain},
                                                        {"code", *connectionError.find("code")}}));
}

TEST_F(CredentialsDaemonTest, KeychainOfAnotherMacFallsBackThenIsReplacedByTheNextWrite) {
  const cv::Dictionary legacy = Credentials("from-legacy");
  {
    auto foreign = HVKeychain::initWithKeychain(root_(kPrivateKeychain), "00000000-1111-2222-3333-444444444444");
    ASSERT_TRUE(foreign && foreign->setItem(kItem, cv::Value(Credentials("other-mac"))));
    auto system = HVKeychain::initWithKeychain(HVKeychain::defaultKeychainPath(), std::nullopt);
    ASSERT_TRUE(system && system->setItem(kItem, cv::Value(legacy)));
  }
  // The daemon starts only after both keychains exist, so its first read meets the foreign one.
  SubmitDaemon();

  cv::Dictionary answer = Probe(probeA_, {"get"});
  ExpectStored(answer, legacy);
  // The read falls back to the legacy value yet still reports the private keychain's
  // authentication failure.
  EXPECT_EQ(ErrorCode(answer), sec::errSecAuthFailed) << JSON(answer);

  const cv::Dictionary fresh = Credentials("fresh");
  answer = Probe(probeA_, {"set", JSON(fresh)});
  EXPECT_EQ(answer["ok"], cv::Value(true)) << JSON(answer) << daemonLog();
  // The write gets past the unreadable keychain by deleting it; this log line shows that path was
  // taken.
  EXPECT_NE(daemonLog().find("Unable to modify keychain entry. Delete: OK"), std::string::npos) << daemonLog();
  // Opening with this machine's identifier proves the new keychain belongs to this machine.
  auto mine = HVKeychain::initWithKeychain(root_(kPrivateKeychain), GetPlatformUUID());
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->getItem(kItem), cv::Value(fresh));
  answer = Probe(probeA_, {"get"});
  ExpectStored(answer, fresh);
  EXPECT_EQ(answer["error"], cv::Value());
}

TEST_F(CredentialsDaemonTest, ValueThatIsNotJSONFailsAndLeavesTheStoredItem) {
  SubmitDaemon();
  const cv::Dictionary credentials = Credentials("kept");
  ASSERT_EQ(Probe(probeA_, {"set", JSON(credentials)})["ok"], cv::Value(true));

  // set-blob adds a binary field that JSON cannot hold, so the daemon must reject the whole value.
  cv::Dictionary answer = Probe(probeA_, {"set-blob", JSON(Credentials("blob"))});
  EXPECT_EQ(answer["ok"], cv::Value(false));
  EXPECT_EQ(ErrorCode(answer), kHVKeychainDataError) << JSON(answer);
  ExpectStored(Probe(probeA_, {"get"}), credentials);
  auto stored = HVKeychain::initWithKeychain(root_(kPrivateKeychain), GetPlatformUUID());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->getItem(kItem), cv::Value(credentials));
  // The rejection happens before any keychain change, so no modify attempt is logged.
  EXPECT_EQ(daemonLog().find("Unable to modify keychain entry"), std::string::npos) << daemonLog();
}

// 32 client processes with their own connections, each 1,000 synchronous calls of which every 50th
// is a write.
TEST_F(CredentialsDaemonTest, ConcurrentClientsSeeWholeWritesAndTheLastOneSurvivesARestart) {
  constexpr int kClients = 32;
  constexpr int kOperations = 1000;
  // 32 clients times 1000 / 50 writes each gives 640 writes in total.
  constexpr int kWriteEvery = 50;
  SubmitDaemon();
  const std::string seed = "token-seed";
  ASSERT_EQ(Probe(probeA_, {"set", JSON(Credentials(seed))})["ok"], cv::Value(true));

  std::vector<ProgramResult> results(kClients);
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    // client is captured by value and results by reference; each thread writes only its own slot,
    // so no lock is needed.
    clients.emplace_back([&, client] {
      results[client] = RunProgram({probeA_, "stress", std::to_string(client), std::to_string(kOperations),
                                    std::to_string(kWriteEvery)});
    });
  }
  // All clients are joined before any result is read.
  for (std::thread& client : clients) client.join();

  struct Write {
    int64_t sent;
    int64_t acknowledged;
  };
  // Keyed by token; tokens combine client and index, so the 640 writes stay distinct.
  std::map<std::string, Write> writes;
  std::set<std::string> seen;
  for (int client = 0; client < kClients; ++client) {
    const ProgramResult& result = results[client];
    ASSERT_EQ(result.status, 0) << client << ": " << result.standardError;
    auto answer = cv::json::Parse(result.standardOutput);
    ASSERT_TRUE(answer && answer->isDictionary()) << result.standardOutput;
    EXPECT_EQ(answer->find("failures")->integerValue(), 0) << client << ": " << result.standardError;
    EXPECT_EQ(answer->find("torn")->integerValue(), 0) << client;
    for (const cv::Value& write : *answer->find("writes")->array()) {
      writes[write.find("token")->stringValue()] = {write.find("sent")->integerValue(),
                                                    write.find("acknowledged")->integerValue()};
    }
    for (const cv::Value& token : *answer->find("seen")->array()) seen.insert(token.stringValue());
  }
  // 32 * 20 = 640; fewer means a write failed or two tokens collided.
  EXPECT_EQ(writes.size(), size_t(kClients * (kOperations / kWriteEvery)));
  for (const std::string& token : seen) {
    // Every value any client read must be the seed or one of the acknowledged writes.
    EXPECT_TRUE(token == seed || writes.contains(token)) << "read a value nobody wrote: " << token;
  }

  // The daemon holds the write it applied last: acknowledged no earlier than any write was sent.
  cv::Dictionary answer = Probe(probeA_, {"get"});
  ASSERT_TRUE(answer["credentials"].isDictionary()) << JSON(answer);
  const std::string last = answer["credentials"].find("token")->stringValue();
  ASSERT_TRUE(writes.contains(last)) << last;
  int64_t latestSend = 0;
  for (const auto& [token, write] : writes) latestSend = std::max(latestSend, write.sent);
  // If the daemon applies writes in order, the one it holds last cannot have been acknowledged
  // before another write was even sent.
  EXPECT_GE(writes[last].acknowledged, latestSend);

  // A daemon started afresh reads exactly that write back from its keychain.
  auto job = HVLaunchJob::get(kJobLabel);
  ASSERT_TRUE(job && job->contains("PID"));
  const pid_t pid = pid_t(job->at("PID").integerValue());
  // SIGKILL ends the daemon without any shutdown, so the value read afterwards can only come from
  // what was already in the keychain.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Two run-loop entries in the log mark the restarted daemon as ready.
  WaitForDaemonStart(2);
  answer = Probe(probeA_, {"get"});
  ExpectStored(answer, Credentials(last));
  EXPECT_EQ(answer["error"], cv::Value()) << JSON(answer);
}

}  // namespace
