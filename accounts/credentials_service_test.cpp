/*
 * Tests the credentials client against FakeDaemon, an in-process pair of listeners on the two
 * service names, under a temporary root. Each fixture test builds its service through service(),
 * which attaches a LogSink logger, so assertions can count the lines the client writes for
 * connections, calls, replies and failures. The tests cover the round trip, reconnecting, the
 * keychain fallback, timeouts against a daemon that never replies, retries, partner-derived names
 * and an asynchronous call that outlives its service. The last group checks computed values with
 * no daemon at all.
 */
#include "accounts/credentials_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <regex>
#include <vector>

#include "accounts/credentials_protocol.h"
#include "platform/runloop/semaphore.h"
#include "platform/security/os_status.h"
#include "platform/testing/temporary_root.h"
#include "platform/xpc/errors.h"
#include "platform/xpc/listener.h"

namespace {

namespace sec = cv::security;
using cv::xpc::Connection;
using cv::xpc::Listener;

constexpr double kWaitSeconds = 30;  // a bound for a loaded machine, not a measurement

// Holds an integer and a nested dictionary, so the equality checks cover more than flat strings.
const cv::Dictionary kCredentials = {
    {"token", "user-token-1"},
    {"device", "device-7"},
    {"type", 0},
    {"data", cv::Value::Dict({{"email", "someone@example.com"}})},
};
// Differs from kCredentials, so a test can tell which source answered.
const cv::Dictionary kLegacyCredentials = {{"token", "old-token"}, {"device", "old-device"}};

// An in-process stand-in for the credentials daemon: the two privileged services over an in-memory
// dictionary. A silent daemon keeps every reply block unanswered until it stops.
class FakeDaemon {
 public:
  explicit FakeDaemon(bool silent = false) : silent_(silent) {
    // Copies the stored value under the lock and replies after unlocking, so the reply never runs
    // while lock_ is held.
    reader_->implement(kHVGetCredentialsMethod, [this](auto reply) {
      std::unique_lock guard(lock_);
      if (silent_) {
        heldReads_.push_back(std::move(reply));
        return;
      }
      auto stored = stored_;
      guard.unlock();
      reply(stored, std::nullopt);
    });
    // Each accepted write replaces the stored value, nil included, and counts toward writes().
    writer_->implement(kHVSetCredentialsMethod, [this](std::optional<cv::Dictionary> credentials, auto reply) {
      std::unique_lock guard(lock_);
      if (silent_) {
        heldWrites_.push_back(std::move(reply));
        return;
      }
      stored_ = std::move(credentials);
      ++writes_;
      guard.unlock();
      reply(true, std::nullopt);
    });
  }
  ~FakeDaemon() { stop(); }

  void start() {
    public_ = listen(kHVCredentialsServiceName, kHVXPCCredentials, reader_);
    internal_ = listen(kHVCredentialsInternalServiceName, kHVXPCCredentialsInternal, writer_);
  }

  // Closes both services and every accepted connection, and lets go of the held replies.
  void stop() {
    // The listeners go first, so no new connection is accepted while the accepted ones are being
    // closed.
    for (auto* listener : {&public_, &internal_}) {
      if (*listener) (*listener)->invalidate();
      listener->reset();
    }
    std::vector<Connection> accepted;
    decltype(heldReads_) reads;
    decltype(heldWrites_) writes;
    {
      std::lock_guard guard(lock_);
      accepted.swap(accepted_);
      reads.swap(heldReads_);
      writes.swap(heldWrites_);
    }
    // Invalidated outside lock_; this is how the client's connection comes to an end. The held
    // replies are destroyed at the end of this scope without being called.
    for (auto& connection : accepted) connection.invalidate();
  }

  void seed(std::optional<cv::Dictionary> credentials) {
    std::lock_guard guard(lock_);
    stored_ = std::move(credentials);
  }
  std::optional<cv::Dictionary> stored() {
    std::lock_guard guard(lock_);
    return stored_;
  }
  int writes() {
    std::lock_guard guard(lock_);
    return writes_;
  }

 private:
  std::unique_ptr<Listener> listen(std::string_view name, const cv::xpc::Protocol& protocol,
                                   std::shared_ptr<cv::xpc::ExportedObject> object) {
    auto listener = std::make_unique<Listener>(std::string(name), cv::xpc::Options::Privileged);
    // Each accepted connection gets its listener's protocol and object, and is recorded so that
    // stop() can close it.
    listener->setDelegate([this, protocol, object](Listener&, Connection& connection) {
      connection.setExportedInterface(protocol);
      connection.setExportedObject(object);
      connection.resume();
      std::lock_guard guard(lock_);
      accepted_.push_back(connection);
      return true;
    });
    HVError error;
    // A listener that fails to resume fails the test but is still returned.
    EXPECT_TRUE(listener->resume(&error)) << Describe(error);
    return listener;
  }

  const bool silent_;
  std::shared_ptr<cv::xpc::ExportedObject> reader_ = std::make_shared<cv::xpc::ExportedObject>();
  std::shared_ptr<cv::xpc::ExportedObject> writer_ = std::make_shared<cv::xpc::ExportedObject>();
  std::unique_ptr<Listener> public_;
  std::unique_ptr<Listener> internal_;
  std::mutex lock_;  // guards what follows
  std::optional<cv::Dictionary> stored_;
  int writes_ = 0;
  std::vector<Connection> accepted_;
  std::vector<std::function<void(std::optional<cv::Dictionary>, std::optional<HVError>)>> heldReads_;
  std::vector<std::function<void(bool, std::optional<HVError>)>> heldWrites_;
};

// The logger's lines without their leading "(<unix time>) ". The lines live as long as any logger
// made here: a reply block may still log after its synchronous caller returned.
class LogSink {
 public:
  using Hook = std::function<void(const std::string&)>;

  HVCredentialsService::Logger logger(Hook hook = nullptr) {
    return [lines = lines_, hook](int64_t level, const std::string& message) {
      static const std::regex kTimePrefix(R"(^\(\d+\) )");
      EXPECT_TRUE(std::regex_search(message, kTimePrefix)) << message;
      const std::string line = std::regex_replace(message, kTimePrefix, "");
      // The hook runs before the line is recorded and without the lock held, so it can do slow
      // work such as starting a daemon.
      if (hook) hook(line);
      std::lock_guard guard(lines->lock);
      lines->lines.emplace_back(level, line);
      lines->changed.notify_all();
    };
  }

  // Counts lines of that level whose whole text matches, so a pattern for part of a line needs
  // ".*" around it.
  int count(int64_t level, const std::string& pattern) {
    std::lock_guard guard(lines_->lock);
    return countLocked(level, std::regex(pattern));
  }
  // Waits up to kWaitSeconds for at least `times` matching lines, checking again on each new line.
  bool waitFor(int64_t level, const std::string& pattern, int times = 1) {
    const std::regex expression(pattern);
    std::unique_lock guard(lines_->lock);
    return lines_->changed.wait_for(guard, std::chrono::duration<double>(kWaitSeconds),
                                    [&] { return countLocked(level, expression) >= times; });
  }

 private:
  struct Lines {
    std::mutex lock;  // guards lines
    std::condition_variable changed;
    std::vector<std::pair<int64_t, std::string>> lines;
  };
  int countLocked(int64_t level, const std::regex& expression) const {
    int found = 0;
    for (const auto& [lineLevel, line] : lines_->lines)
      found += lineLevel == level && std::regex_match(line, expression);
    return found;
  }
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

struct ReadResult {
  std::optional<cv::Dictionary> credentials;
  std::optional<HVError> error;
};

// Reads through the asynchronous API. The semaphore and the result are shared, so a reply that
// comes after a failed wait still writes to live memory.
ReadResult ReadAsync(HVCredentialsService& service) {
  auto done = std::make_shared<cv::Semaphore>();
  auto result = std::make_shared<ReadResult>();
  service.getCredentialsWithReply(
      [done, result](std::optional<cv::Dictionary> credentials, std::optional<HVError> error) {
        *result = {std::move(credentials), std::move(error)};
        done->signal();
      });
  EXPECT_TRUE(done->waitFor(kWaitSeconds));
  return *result;
}

// Writes the item name that the fixture's service derives, as NamesComeFromThePartner checks, so
// reads that fall back find it.
void WriteLegacy(const cv::Dictionary& credentials) {
  HVError error;
  auto legacy = HVKeychain::initWithKeychain(HVKeychain::defaultKeychainPath(), std::nullopt, &error);
  ASSERT_TRUE(legacy) << Describe(error);
  ASSERT_TRUE(legacy->setItem(std::string(kHVCredentialsKeychainItem), cv::Value(credentials), &error))
      << Describe(error);
}

class HVCredentialsServiceTest : public ::testing::Test {
 protected:
  // Replaces and destroys any earlier service, then attaches the fixture's log.
  HVCredentialsService& service(std::optional<std::string> bundleIdentifier = "com.corvane.agent") {
    service_ = std::make_unique<HVCredentialsService>(std::move(bundleIdentifier));
    service_->setLogger(log_.logger());
    return *service_;
  }

  // Declared first, so it outlives the daemon, the log and the service.
  cv::testing::TemporaryRoot root_{"corvane-credentials-test"};
  LogSink log_;
  FakeDaemon daemon_;
  std::unique_ptr<HVCredentialsService> service_;  // goes before the daemon and the log
};

TEST_F(HVCredentialsServiceTest, WritesReadsAndDeletesOverTheTwoServices) {
  daemon_.start();
  auto& credentials = service();
  HVError error;
  ASSERT_TRUE(credentials.setCredentials(kCredentials, &error)) << Describe(error);
  EXPECT_EQ(daemon_.stored(), kCredentials);
  EXPECT_EQ(credentials.getCredentialsWithError(&error), kCredentials);
  // This read is not counted below: only the synchronous calls log the invoked, reply block and
  // completed lines.
  EXPECT_EQ(ReadAsync(credentials).credentials, kCredentials);

  ASSERT_TRUE(credentials.deleteCredentialsWithError(&error)) << Describe(error);
  EXPECT_EQ(daemon_.writes(), 2);
  EXPECT_EQ(daemon_.stored(), std::nullopt);  // a delete sends nil
  EXPECT_EQ(credentials.getCredentialsWithError(&error), std::nullopt);

  // Each connection is made once; every synchronous call leaves its trail.
  EXPECT_EQ(log_.count(0, "Public connection initialized"), 1);
  EXPECT_EQ(log_.count(0, "Internal connection initialized"), 1);
  for (const std::string selector : {"getCredentialsWithReply:retries:", "setCredentials:reply:retries:"}) {
    // Two synchronous reads and two synchronous writes, with the delete counted as a write.
    EXPECT_EQ(log_.count(0, selector + " invoked"), 2);
    EXPECT_EQ(log_.count(0, selector + " reply block invoked"), 2);
    // Logged after the caller was woken: it may come a little later.
    EXPECT_TRUE(log_.waitFor(0, selector + R"( reply block completed\([01]\))", 2));
    // completed(0) means every wait ended with a reply.
    EXPECT_EQ(log_.count(0, selector + R"( completed\(0\))"), 2);
  }
  // No error-level line: no connection failed or ended.
  EXPECT_EQ(log_.count(1, ".*"), 0);
}

TEST_F(HVCredentialsServiceTest, AConnectionDroppedByTheDaemonIsRebuiltOnTheNextCall) {
  daemon_.seed(kCredentials);
  daemon_.start();
  auto& credentials = service();
  EXPECT_EQ(credentials.getCredentialsWithError(), kCredentials);
  // Stopping invalidates the accepted connection, so the client's handler logs the end and forgets
  // its public connection.
  daemon_.stop();
  ASSERT_TRUE(log_.waitFor(1, "Public connection invalidated"));

  daemon_.start();
  HVError error;
  EXPECT_EQ(credentials.getCredentialsWithError(&error), kCredentials) << Describe(error);
  // The second read had to build a new public connection.
  EXPECT_EQ(log_.count(0, "Public connection initialized"), 2);
}

TEST_F(HVCredentialsServiceTest, WithoutTheDaemonReadsFallBackToTheLegacyItem) {
  // The fixture's daemon is never started, so each call fails with retries 0 and goes straight to
  // the fallback.
  auto& credentials = service();

  // No legacy item: nil, with the keychain's error carrying the connection error.
  HVError error;
  EXPECT_EQ(credentials.getCredentialsWithError(&error), std::nullopt);
  EXPECT_EQ(error.domain(), kHVKeychainErrorDomain);
  EXPECT_EQ(error.code(), sec::errSecItemNotFound);
  auto initial = HVCredentialsService::initialErrorOf(error);
  ASSERT_TRUE(initial) << Describe(error);
  EXPECT_TRUE(initial->is(kHVCocoaErrorDomain, cv::xpc::kConnectionInvalid)) << Describe(*initial);
  // Logged once, with the retries count of 0 it failed with.
  EXPECT_EQ(log_.count(1, "getCredentialsWithReply:retries: 0 retries: .*Code=4099.*"), 1);

  // With the legacy item: the item, and the connection error as it is.
  WriteLegacy(kLegacyCredentials);
  ReadResult read = ReadAsync(credentials);
  EXPECT_EQ(read.credentials, kLegacyCredentials);
  ASSERT_TRUE(read.error);
  EXPECT_TRUE(read.error->is(kHVCocoaErrorDomain, cv::xpc::kConnectionInvalid)) << Describe(*read.error);
  // The synchronous read gets the fallback too, because it arrives in the reply.
  EXPECT_EQ(credentials.getCredentialsWithError(&error), kLegacyCredentials);

  // Writes have no fallback.
  EXPECT_FALSE(credentials.setCredentials(kCredentials, &error));
  EXPECT_TRUE(error.is(kHVCocoaErrorDomain, cv::xpc::kConnectionInvalid)) << Describe(error);
  EXPECT_EQ(log_.count(1, "setCredentials:reply:retries: 0 retries: .*"), 1);
}

TEST_F(HVCredentialsServiceTest, ASilentDaemonTimesOutWithPOSIXError60) {
  // A local daemon on the same names; the fixture's daemon stays stopped.
  FakeDaemon silent(/*silent=*/true);
  silent.start();
  WriteLegacy(kLegacyCredentials);
  auto& credentials = service();
  credentials.setTimeout(1);
  // Retries 0 and timeout 1 give (0 + 1) x 1 x 2 = 2 seconds of waiting per call.
  ASSERT_EQ(credentials.requestTimeout(), 2u);

  HVError error;
  // The timed-out read returns the legacy item because an error slot was given.
  EXPECT_EQ(credentials.getCredentialsWithError(&error), kLegacyCredentials);
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, 60)) << Describe(error);
  EXPECT_EQ(error.localizedDescription(), "Credentials service timeout");
  // 49 marks the timed-out wait in the closing log line.
  EXPECT_EQ(log_.count(0, R"(getCredentialsWithReply:retries: completed\(49\))"), 1);

  // Without an error slot a timed-out read skips the legacy item.
  EXPECT_EQ(credentials.getCredentialsWithError(), std::nullopt);

  error = {};
  // Writes time out the same way but have no fallback.
  EXPECT_FALSE(credentials.setCredentials(kCredentials, &error));
  EXPECT_TRUE(error.is(kHVPOSIXErrorDomain, 60)) << Describe(error);
  silent.stop();  // the held replies are refused now, after their callers gave up
}

// The daemon comes up during the pause before the retry: the retry reaches it.
TEST_F(HVCredentialsServiceTest, ARetryReachesADaemonThatCameUpDuringThePause) {
  for (const bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    FakeDaemon daemon;
    daemon.seed(kLegacyCredentials);
    const std::string selector = write ? "setCredentials:reply:retries:" : "getCredentialsWithReply:retries:";
    LogSink log;
    // One service per round, with its own log; it is declared last, so it is destroyed before its
    // round's daemon.
    HVCredentialsService credentials("com.corvane.agent");
    // The first failure is logged on the error queue just before the pause starts.
    // The hook may run after this round (a reply block logs after waking its caller): it holds
    // what it reads, and touches the daemon only before the round ends.
    auto started = std::make_shared<std::atomic<bool>>(false);
    // exchange() makes sure the daemon is started only once, even if the line were logged again.
    credentials.setLogger(log.logger([&daemon, started, prefix = selector + " 1 retries: "](const std::string& line) {
      if (line.starts_with(prefix) && !started->exchange(true)) daemon.start();
    }));
    // Retries 1 and timeout 1 give one pause of 1 second and a wait of (1 + 1) x 1 x 2 = 4
    // seconds, enough for the retry to finish.
    credentials.setRetries(1);
    credentials.setTimeout(1);

    HVError error;
    if (write) {
      EXPECT_TRUE(credentials.setCredentials(kCredentials, &error)) << Describe(error);
      EXPECT_EQ(daemon.stored(), kCredentials);
    } else {
      EXPECT_EQ(credentials.getCredentialsWithError(&error), kLegacyCredentials) << Describe(error);
    }
    EXPECT_EQ(log.count(1, selector + " 1 retries: .*"), 1);
    // No "0 retries" line: the retry succeeded instead of failing into the fallback or an error.
    EXPECT_EQ(log.count(1, selector + " 0 retries: .*"), 0);
  }
}

TEST_F(HVCredentialsServiceTest, NamesComeFromThePartner) {
  struct Case {
    std::string bundleIdentifier;
    std::optional<std::string> partner;
  };
  // Three or more components keep the first two, exactly two keep the whole identifier, and fewer
  // leave no partner and no names.
  for (const auto& [bundleIdentifier, partner] : std::vector<Case>{
           {"com.corvane.agent", "com.corvane"},
           {"org.example.deep.tool", "org.example"},
           {"com.corvane", "com.corvane"},
           {"single", std::nullopt},
           {"", std::nullopt},
       }) {
    SCOPED_TRACE(bundleIdentifier);
    HVCredentialsService credentials(bundleIdentifier);
    EXPECT_EQ(credentials.partner(), partner);
    auto named = [&](const std::string& suffix) { return partner ? std::optional(*partner + suffix) : std::nullopt; };
    EXPECT_EQ(credentials.srvCreds(), named(".agent-credentials"));
    EXPECT_EQ(credentials.srvCredsInternal(), named(".agent-credentials-internal"));
    EXPECT_EQ(credentials.keychainItem(), named(".connect-login"));
  }

  HVCredentialsService credentials("com.corvane.agent");
  EXPECT_EQ(credentials.srvCreds(), std::string(kHVCredentialsServiceName));
  EXPECT_EQ(credentials.srvCredsInternal(), std::string(kHVCredentialsInternalServiceName));
  EXPECT_EQ(credentials.keychainItem(), std::string(kHVCredentialsKeychainItem));
  // setPartner() recomputes every name from the new partner.
  credentials.setPartner("net.partner");
  EXPECT_EQ(credentials.srvCreds(), "net.partner.agent-credentials");
  EXPECT_EQ(credentials.srvCredsInternal(), "net.partner.agent-credentials-internal");
  EXPECT_EQ(credentials.keychainItem(), "net.partner.connect-login");
}

TEST_F(HVCredentialsServiceTest, SettingThePartnerSwitchesServices) {
  daemon_.seed(kCredentials);
  daemon_.start();
  // The partner here is net.partner, whose services the daemon does not serve.
  auto& credentials = service("net.partner.agent");
  // Asking for the connection builds it even though nothing listens on its name.
  EXPECT_NE(credentials.connPublic(), Connection());

  // Drops the built connection; the read then builds one to the daemon's names, which is the
  // second initialization.
  credentials.setPartner("com.corvane");
  HVError error;
  EXPECT_EQ(credentials.getCredentialsWithError(&error), kCredentials) << Describe(error);
  EXPECT_EQ(log_.count(0, "Public connection initialized"), 2);
}

TEST_F(HVCredentialsServiceTest, WithoutAPartnerCallsFailCleanly) {
  daemon_.start();
  // One component: no partner, so no service names and no keychain item.
  auto& credentials = service("single");
  EXPECT_FALSE(credentials.connPublic());
  HVError error;
  EXPECT_EQ(credentials.getCredentialsWithError(&error), std::nullopt);
  // The keychain opens but the item name is unset, hence errSecParam, which carries the connection
  // error.
  EXPECT_TRUE(error.is(kHVKeychainErrorDomain, sec::errSecParam)) << Describe(error);
  auto initial = HVCredentialsService::initialErrorOf(error);
  ASSERT_TRUE(initial);
  EXPECT_TRUE(initial->is(kHVCocoaErrorDomain, cv::xpc::kConnectionInvalid));
  EXPECT_FALSE(credentials.setCredentials(kCredentials, &error));
  // The write never reached the running daemon.
  EXPECT_EQ(daemon_.writes(), 0);
}

TEST_F(HVCredentialsServiceTest, APendingRetryOutlivesItsService) {
  auto done = std::make_shared<cv::Semaphore>();
  auto result = std::make_shared<ReadResult>();
  {
    HVCredentialsService credentials("com.corvane.agent");
    credentials.setTimeout(1);
    // One retry with a one-second pause; the service is destroyed at the closing brace while that
    // retry is pending.
    credentials.getCredentialsWithReply(
        [done, result](std::optional<cv::Dictionary> read, std::optional<HVError> error) {
          *result = {std::move(read), std::move(error)};
          done->signal();
        },
        1);
  }
  // The caller still hears back: the connection error, with no retry and no legacy read.
  ASSERT_TRUE(done->waitFor(kWaitSeconds));
  EXPECT_EQ(result->credentials, std::nullopt);
  ASSERT_TRUE(result->error);
  EXPECT_TRUE(result->error->is(kHVCocoaErrorDomain, cv::xpc::kConnectionInvalid)) << Describe(*result->error);
}

TEST(HVCredentialsServiceValues, RequestTimeoutIsRetriesPlusOneTimesTwiceTheTimeout) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t timeout, retries, expected;
  };
  // Worked cases: timeout 3 with retries 0 gives 1 x 6; timeout 5 with retries 2 gives 3 x 10;
  // timeout 0 gives 0; the maximum timeout or the maximum retries saturate.
  for (const auto& [timeout, retries, expected] :
       std::vector<Case>{{3, 0, 6}, {10, 0, 20}, {5, 2, 30}, {0, 4, 0}, {kMax, 0, kMax}, {2, kMax, kMax}}) {
    HVCredentialsService credentials("com.corvane.agent");
    credentials.setTimeout(timeout);
    credentials.setRetries(retries);
    EXPECT_EQ(credentials.requestTimeout(), expected) << timeout << " " << retries;
  }
  HVCredentialsService credentials("com.corvane.agent");
  // The defaults are timeout 5 and retries 0, so the wait is 1 x 5 x 2 = 10.
  EXPECT_EQ(credentials.timeout(), 5u);
  EXPECT_EQ(credentials.retries(), 0u);
  EXPECT_EQ(credentials.requestTimeout(), 10u);
}

TEST(HVCredentialsServiceValues, EmbeddingKeepsTheOuterErrorAndCarriesTheInitialOne) {
  const HVError outer(std::string(kHVKeychainErrorDomain), -25300, {{"Keychain", "/k"}});
  const HVError connection = cv::xpc::InvalidError("com.corvane.agent-credentials");

  // Without an initial error, the outer error comes back as it was.
  const HVError unchanged = HVCredentialsService::errorByEmbeddingError(std::nullopt, outer);
  EXPECT_EQ(unchanged.userInfo(), outer.userInfo());
  EXPECT_FALSE(HVCredentialsService::initialErrorOf(unchanged));

  // Domain, code and the existing user info survive, and the connection error rides along and
  // decodes back.
  const HVError embedded = HVCredentialsService::errorByEmbeddingError(connection, outer);
  EXPECT_TRUE(embedded.is(outer.domain(), outer.code()));
  EXPECT_EQ(embedded.userInfo().at("Keychain"), cv::Value("/k"));
  EXPECT_TRUE(embedded.userInfo().contains(std::string("IntitialError")));
  auto initial = HVCredentialsService::initialErrorOf(embedded);
  ASSERT_TRUE(initial);
  EXPECT_TRUE(initial->is(kHVCocoaErrorDomain, cv::xpc::kConnectionInvalid));
  EXPECT_EQ(initial->localizedDescription(), connection.localizedDescription());
}

TEST(HVCredentialsServiceValues, TheVersionStringIsInTheLibrary) {
  EXPECT_STREQ(kHVCredentialsLibraryVersion, "libcredentials_version: 1.3.0.25");
  // Every call returns the same shared service object.
  EXPECT_EQ(&HVCredentialsService::sharedService(), &HVCredentialsService::sharedService());
}

}  // namespace
