/*
 * Implements the credentials client. Reads go over a public connection and writes over an internal
 * one, both held by a shared State that replies, retries and connection handlers hold only weakly.
 * A failed call logs, pauses timeout() seconds, drops the connection it used and tries again with
 * one fewer retry. When retries run out, a read falls back to the keychain item and a write
 * reports the connection error. The synchronous calls wrap the asynchronous ones in a PendingCall
 * that the reply fills and signals while the caller waits up to requestTimeout().
 */
#include "accounts/credentials_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "accounts/credentials_protocol.h"
#include "platform/bundle/bundle.h"
#include "platform/core/format.h"
#include "platform/runloop/semaphore.h"
#include "platform/runloop/serial_queue.h"
#include "platform/security/os_status.h"
#include "platform/xpc/argument_codec.h"
#include "platform/xpc/errors.h"

// The attributes keep this string in the library even when nothing refers to it, so it can be
// found by inspecting the binary.
[[gnu::used, gnu::retain]] const char kHVCredentialsLibraryVersion[] = "libcredentials_version: 1.3.0.25";

namespace {

namespace sec = cv::security;

// These selectors appear only in log lines and as the tag of the synchronous reply blocks; the XPC
// calls themselves use the protocol's method objects.
constexpr std::string_view kReadSelector = "getCredentialsWithReply:retries:";
constexpr std::string_view kWriteSelector = "setCredentials:reply:retries:";

// What a semaphore wait reports when it timed out (KERN_OPERATION_TIMED_OUT), as the logs show it.
constexpr long kWaitTimedOut = 49;

// Pauses and waits are capped near a century, the longest the platform's clocks take.
constexpr uint64_t kMaxSeconds = 100ull * 365 * 24 * 3600;

// Seconds since the epoch; it becomes the "(%ld) " prefix of every log line.
long Now() { return static_cast<long>(std::time(nullptr)); }

// Keeps the first two dot-separated components. For "org.example.deep.tool" the dots are at 3 and
// 11, so the result is substr(0, 11), "org.example". With one dot the second find gives npos and
// the whole string is kept. With no dot, including the empty string, there is no partner.
std::optional<std::string> PartnerOf(const std::string& bundleIdentifier) {
  const size_t first = bundleIdentifier.find('.');
  if (first == std::string::npos) return std::nullopt;
  const size_t second = bundleIdentifier.find('.', first + 1);
  return bundleIdentifier.substr(0, second);
}

// A connection attempt without a service name (the partner is unset): nothing can be reached.
HVError NoServiceError() {
  return HVError::WithDescription(std::string(kHVCocoaErrorDomain), cv::xpc::kConnectionInvalid,
                                  "No credentials service: the partner name is not set.");
}

// Failures that have no connection queue to run on (no service name) run here, so that the retry
// pauses never block the caller.
cv::SerialQueue& UnreachableQueue() {
  static auto* queue = new cv::SerialQueue("com.corvane.credentials.unreachable");
  return *queue;
}

// The clamp keeps a huge timeout, such as the largest uint64_t, from overflowing the signed
// seconds count of the sleep.
void Pause(uint64_t seconds) { std::this_thread::sleep_for(std::chrono::seconds(std::min(seconds, kMaxSeconds))); }

}  // namespace

// Everything behind the public class, kept in a shared_ptr so that asynchronous callbacks can hold
// it weakly and find out whether the service still exists.
struct HVCredentialsService::State : std::enable_shared_from_this<State> {
  enum class Kind { Public, Internal };

  // A connection with the number that tells it apart from the ones before and after it.
  struct Handle {
    cv::xpc::Connection connection;
    uint64_t generation = 0;
  };

  mutable std::mutex lock;  // guards the names, the connections and their generations
  std::optional<std::string> partner;
  std::optional<std::string> srvCreds;
  std::optional<std::string> srvCredsInternal;
  std::optional<std::string> keychainItem;
  Handle connPublic;
  Handle connInternal;
  // Only ever incremented, so generations are unique across both kinds. 0 is never handed out,
  // which lets forget() treat it as "any".
  uint64_t lastGeneration = 0;

  mutable std::mutex legacyLock;  // guards legacyKeychain and every use of it
  std::shared_ptr<HVKeychain> legacyKeychain;

  // In seconds: the pause before each retry and, doubled, each attempt's share of
  // requestTimeout(). The defaults are 5 seconds and no retries.
  std::atomic<uint64_t> timeout{5};
  std::atomic<uint64_t> retries{0};

  mutable std::mutex loggerLock;  // guards logger
  Logger logger;

  // Copies the block under loggerLock and calls it after the lock is released, so a logger that is
  // slow or calls setLogger() itself cannot stall or deadlock other threads.
  void log(int64_t level, const std::string& message) const {
    Logger sink;
    {
      std::lock_guard guard(loggerLock);
      sink = logger;
    }
    if (sink) sink(level, message);
  }

  // The caller holds lock, except in the constructor. Partner "net.partner" yields
  // "net.partner.agent-credentials", "net.partner.agent-credentials-internal" and
  // "net.partner.connect-login"; an unset partner clears all three.
  void setPartnerLocked(std::optional<std::string> value) {
    partner = std::move(value);
    if (partner) {
      srvCreds = *partner + ".agent-credentials";
      srvCredsInternal = *partner + ".agent-credentials-internal";
      keychainItem = *partner + ".connect-login";
    } else {
      srvCreds.reset();
      srvCredsInternal.reset();
      keychainItem.reset();
    }
  }

  Handle& slot(Kind kind) { return kind == Kind::Public ? connPublic : connInternal; }

  // The connection of that kind, made on first use; empty when its service name is unset.
  Handle connection(Kind kind) {
    Handle made;
    {
      std::lock_guard guard(lock);
      Handle& current = slot(kind);
      if (current.connection) return current;
      const std::optional<std::string>& name = kind == Kind::Public ? srvCreds : srvCredsInternal;
      // An unset name returns an empty handle with generation 0 and logs nothing; Read and Write
      // treat that as unreachable.
      if (!name) return {};
      made.generation = ++lastGeneration;
      made.connection = cv::xpc::Connection(*name, cv::xpc::Options::Privileged);
      made.connection.setRemoteObjectInterface(kind == Kind::Public ? kHVXPCCredentials : kHVXPCCredentialsInternal);
      // One handler for both ends of a connection. It holds the service weakly: a service that is
      // gone has nothing left to reset.
      auto ended = [weak = weak_from_this(), kind, generation = made.generation] {
        if (auto self = weak.lock()) self->connectionEnded(kind, generation);
      };
      made.connection.setInvalidationHandler(ended);
      made.connection.setInterruptionHandler(ended);
      made.connection.resume();
      // The handle is stored before the lock is released, so a concurrent caller gets this
      // connection instead of building a second one.
      current = made;
    }
    // Logged after unlocking, so the user's logger never runs while lock is held.
    log(kHVCredentialsLogInfo, cv::Format(kind == Kind::Public ? "(%ld) Public connection initialized"
                                                               : "(%ld) Internal connection initialized",
                                          Now()));
    return made;
  }

  void connectionEnded(Kind kind, uint64_t generation) {
    // A handler that runs late must not drop the connection that already replaced its own.
    forget(kind, generation);
    log(kHVCredentialsLogError, cv::Format(kind == Kind::Public ? "(%ld) Public connection invalidated"
                                                                : "(%ld) Internal connection invalidated",
                                           Now()));
  }

  // Drops the connection when it is still the given one (generation 0: whichever it is), so the next
  // call builds a new one.
  void forget(Kind kind, uint64_t generation) {
    cv::xpc::Connection dropped;
    {
      std::lock_guard guard(lock);
      Handle& current = slot(kind);
      // Example: connection 1 is replaced by connection 2, then connection 1's handler calls
      // forget(kind, 1). current.generation is 2, so nothing is dropped.
      if (generation != 0 && current.generation != generation) return;
      dropped = std::move(current.connection);
      current = {};
    }
    // Released outside the lock: the last handle invalidates the connection.
  }

  // Copies the item name under lock and releases that lock before taking legacyLock, so the two
  // locks are never held together.
  std::optional<cv::Dictionary> readLegacy(HVError* error) {
    std::optional<std::string> item;
    {
      std::lock_guard guard(lock);
      item = keychainItem;
    }
    std::lock_guard guard(legacyLock);
    // The keychain is opened on first use and kept. A failed open leaves it null, so the next
    // legacy read tries again.
    if (!legacyKeychain) {
      const auto path = HVKeychain::defaultKeychainPath();
      if (!path) {
        HVSetError(error,
                   HVError::WithDescription(std::string(kHVKeychainErrorDomain), sec::errSecNoDefaultKeychain,
                                            cv::Format("%@: %@", "SecKeychainCopyDomainDefault",
                                                       sec::CopyErrorMessageString(sec::errSecNoDefaultKeychain))));
        return std::nullopt;
      }
      legacyKeychain = HVKeychain::initWithKeychain(path, std::nullopt, error);
      if (!legacyKeychain) return std::nullopt;
    }
    // The keychain is opened before the item name is checked, so a missing default keychain wins
    // over an unset partner, which reports errSecParam.
    if (!item) {
      legacyKeychain->error(error, sec::errSecParam, "SecKeychainFindGenericPassword");
      return std::nullopt;
    }
    auto value = legacyKeychain->getItem(*item, error);
    if (!value) return std::nullopt;
    if (const cv::Dictionary* credentials = value->dictionary()) return *credentials;
    HVSetError(error, HVError::WithDescription(std::string(kHVKeychainErrorDomain), kHVKeychainDataError,
                                               "Object is not a dictionary."));
    return std::nullopt;
  }

  static void Read(const std::shared_ptr<State>& self, ReadReply reply, uint64_t retries) {
    const Handle handle = self->connection(Kind::Public);
    // The weak pointer lets the service go while this call is pending; the reply block is copied
    // so that a retry can pass it on.
    auto failed = [weak = std::weak_ptr(self), reply, retries, generation = handle.generation](const HVError& error) {
      ReadFailed(weak, reply, retries, generation, error);
    };
    if (!handle.connection) {
      // Generation 0 travels with this failure, so a retry's forget() drops whatever public
      // connection exists by then.
      UnreachableQueue().async([failed] { failed(NoServiceError()); });
      return;
    }
    // A reply from the daemon goes straight to the caller.
    handle.connection.remoteObjectProxyWithErrorHandler(failed).call(kHVGetCredentialsMethod, reply);
  }

  static void ReadFailed(const std::weak_ptr<State>& weak, const ReadReply& reply, uint64_t retries,
                         uint64_t generation, const HVError& error) {
    auto self = weak.lock();
    // If the service is already gone, the caller gets the connection error with no retry and no
    // legacy read.
    if (!self) {
      if (reply) reply(std::nullopt, error);
      return;
    }
    self->log(kHVCredentialsLogError, cv::Format("(%ld) %@ %lu retries: %@", Now(), kReadSelector, retries, error));
    if (retries > 0) {
      // The strong reference is dropped for the pause, so the service may be destroyed meanwhile;
      // it is locked again afterwards.
      const uint64_t pause = self->timeout;
      self.reset();
      Pause(pause);
      self = weak.lock();
      if (!self) {
        if (reply) reply(std::nullopt, error);
        return;
      }
      // Drops only the connection that failed, so the retry builds a fresh one unless another call
      // has already replaced it.
      self->forget(Kind::Public, generation);
      // Example: retries 2 allows three attempts with two pauses. The last failure arrives with
      // retries 0 and goes to the legacy read.
      Read(self, reply, retries - 1);
      return;
    }
    HVError legacyError;
    // The legacy read runs even when there is no reply block to receive it.
    auto legacy = self->readLegacy(&legacyError);
    if (!reply) return;
    // On success the caller gets the legacy credentials and the connection error unchanged. On
    // failure it gets nil and the keychain error, which carries the connection error under the
    // initial-error key.
    if (legacy) {
      reply(std::move(legacy), error);
    } else {
      reply(std::nullopt, errorByEmbeddingError(error, legacyError));
    }
  }

  static void Write(const std::shared_ptr<State>& self, const std::optional<cv::Dictionary>& credentials,
                    WriteReply reply, uint64_t retries) {
    // Same shape as Read, on the internal connection. The credentials are captured by value, so
    // each retry resends them.
    const Handle handle = self->connection(Kind::Internal);
    auto failed = [weak = std::weak_ptr(self), credentials, reply, retries, generation = handle.generation](
                      const HVError& error) { WriteFailed(weak, credentials, reply, retries, generation, error); };
    if (!handle.connection) {
      UnreachableQueue().async([failed] { failed(NoServiceError()); });
      return;
    }
    handle.connection.remoteObjectProxyWithErrorHandler(failed).call(kHVSetCredentialsMethod, credentials, reply);
  }

  static void WriteFailed(const std::weak_ptr<State>& weak, const std::optional<cv::Dictionary>& credentials,
                          const WriteReply& reply, uint64_t retries, uint64_t generation, const HVError& error) {
    auto self = weak.lock();
    if (self) {
      self->log(kHVCredentialsLogError, cv::Format("(%ld) %@ %lu retries: %@", Now(), kWriteSelector, retries, error));
    }
    // A write retries only while the service exists. If the service vanishes during the pause, the
    // caller still gets (false, the connection error).
    if (self && retries > 0) {
      const uint64_t pause = self->timeout;
      self.reset();
      Pause(pause);
      self = weak.lock();
      if (self) {
        self->forget(Kind::Internal, generation);
        Write(self, credentials, reply, retries - 1);
        return;
      }
    }
    // No fallback for writes: the caller learns why the daemon could not be reached.
    if (reply) reply(false, error);
  }
};

namespace {

// What the reply block of a synchronous call leaves for the waiting caller; shared, because a
// reply may still come after the caller gave up waiting.
template <class Result>
struct PendingCall {
  std::mutex lock;  // guards result and error
  // The result is value-initialized, so a bool reads false and an optional reads nil until a reply
  // stores something.
  Result result{};
  std::optional<HVError> error;
  cv::Semaphore replied;
};

// The reply block of a synchronous call: stores what the reply brings and wakes the caller.
template <class Result, class State>
auto RecordingReply(std::shared_ptr<PendingCall<Result>> pending, const std::shared_ptr<State>& state,
                    std::string_view selector) {
  // The block keeps the pending call alive by itself and holds the service only weakly, so a late
  // reply still has somewhere to write but logs nothing once the service is gone.
  return [pending, weak = std::weak_ptr(state), selector](Result result, std::optional<HVError> replyError) {
    auto self = weak.lock();
    if (self) self->log(kHVCredentialsLogInfo, cv::Format("(%ld) %@ reply block invoked", Now(), selector));
    {
      std::lock_guard guard(pending->lock);
      pending->result = std::move(result);
      pending->error = std::move(replyError);
    }
    // Result and error are stored before the signal, so the woken caller finds them under
    // pending->lock. The log records 1 when signal() returned true, and 0 otherwise.
    const long woke = pending->replied.signal() ? 1 : 0;
    if (self) {
      self->log(kHVCredentialsLogInfo, cv::Format("(%ld) %@ reply block completed(%ld)", Now(), selector, woke));
    }
  };
}

// Starts the asynchronous call and waits at most `waitSeconds` for its reply; true when it came.
template <class Result, class State>
bool CallAndWait(State& state, PendingCall<Result>& pending, std::string_view selector,
                 uint64_t waitSeconds, const std::function<void()>& start) {
  // start() runs on the caller's thread before the wait. The closing line reads completed(0) after
  // a reply and completed(49) after a timeout.
  state.log(kHVCredentialsLogInfo, cv::Format("(%ld) %@ invoked", Now(), selector));
  start();
  const bool replied = pending.replied.waitFor(static_cast<double>(std::min(waitSeconds, kMaxSeconds)));
  state.log(kHVCredentialsLogInfo, cv::Format("(%ld) %@ completed(%ld)", Now(), selector, replied ? 0L : kWaitTimedOut));
  return replied;
}

// The timeout error is always POSIX code 60; any reply error stored before the wait ended becomes
// its underlying error.
HVError TimeoutError(const std::optional<HVError>& stored) {
  HVError timeout = HVError::WithDescription(std::string(kHVPOSIXErrorDomain), kHVCredentialsTimeoutCode,
                                             std::string(kHVCredentialsTimeoutDescription));
  if (stored) timeout.setUnderlyingError(*stored);
  return timeout;
}

}  // namespace

HVCredentialsService& HVCredentialsService::sharedService() {
  // Never destroyed: replies and handlers may run on other threads until the process ends.
  static auto* shared = new HVCredentialsService();
  return *shared;
}

// An explicit identifier wins over the main bundle's; an identifier with no dot leaves the partner
// and the names unset.
HVCredentialsService::HVCredentialsService(std::optional<std::string> bundleIdentifier)
    : state_(std::make_shared<State>()) {
  const std::string identifier = bundleIdentifier ? *bundleIdentifier : cv::Bundle::Main().bundleIdentifier();
  // No lock is taken: no other thread can see the state yet.
  if (auto partner = PartnerOf(identifier)) state_->setPartnerLocked(std::move(partner));
}

HVCredentialsService::~HVCredentialsService() = default;

std::optional<cv::Dictionary> HVCredentialsService::getCredentialsWithError(HVError* error) {
  // Shared with the reply block, so a reply that arrives after the wait gave up still writes to
  // live memory.
  auto pending = std::make_shared<PendingCall<std::optional<cv::Dictionary>>>();
  // Uses the current retries, so every retry and pause happens inside this one wait.
  const bool replied = CallAndWait(*state_, *pending, kReadSelector, requestTimeout(), [&] {
    getCredentialsWithReply(RecordingReply(pending, state_, kReadSelector), retries());
  });
  std::lock_guard guard(pending->lock);
  if (replied) {
    if (error && pending->error) *error = *pending->error;
    return pending->result;
  }
  // On a timeout with no error slot, whatever a reply had stored is returned, and there is no
  // legacy read.
  if (!error) return pending->result;
  *error = TimeoutError(pending->error);
  // The legacy read gets no error slot, so the caller keeps the timeout error even when the
  // keychain read fails.
  return getLegacyCredentials(nullptr);
}

bool HVCredentialsService::setCredentials(const std::optional<cv::Dictionary>& credentials, HVError* error) {
  auto pending = std::make_shared<PendingCall<bool>>();
  const bool replied = CallAndWait(*state_, *pending, kWriteSelector, requestTimeout(), [&] {
    setCredentials(credentials, RecordingReply(pending, state_, kWriteSelector), retries());
  });
  std::lock_guard guard(pending->lock);
  if (replied) {
    if (error && pending->error) *error = *pending->error;
    return pending->result;
  }
  if (error) *error = TimeoutError(pending->error);
  return false;
}

bool HVCredentialsService::deleteCredentialsWithError(HVError* error) { return setCredentials(std::nullopt, error); }

// The one-argument forms read retries() at call time, so a later setRetries() does not change
// calls already started.
void HVCredentialsService::getCredentialsWithReply(ReadReply reply) {
  getCredentialsWithReply(std::move(reply), retries());
}

void HVCredentialsService::getCredentialsWithReply(ReadReply reply, uint64_t retries) {
  State::Read(state_, std::move(reply), retries);
}

void HVCredentialsService::setCredentials(const std::optional<cv::Dictionary>& credentials, WriteReply reply) {
  setCredentials(credentials, std::move(reply), retries());
}

void HVCredentialsService::setCredentials(const std::optional<cv::Dictionary>& credentials, WriteReply reply,
                                          uint64_t retries) {
  State::Write(state_, credentials, std::move(reply), retries);
}

void HVCredentialsService::deleteCredentialsReply(WriteReply reply) { setCredentials(std::nullopt, std::move(reply)); }

std::optional<cv::Dictionary> HVCredentialsService::getLegacyCredentials(HVError* error) {
  return state_->readLegacy(error);
}

// Saturates at the uint64_t maximum instead of wrapping. Timeout 5 and retries 2 give 3 attempts
// of 10, so 30. Timeout 2 with the maximum retries gives attempts above max/4, so the maximum.
// Timeout 0 gives 0.
uint64_t HVCredentialsService::requestTimeout() const {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t attempts = retries() == kMax ? kMax : retries() + 1;
  const uint64_t perAttempt = timeout() > kMax / 2 ? kMax : timeout() * 2;
  if (perAttempt != 0 && attempts > kMax / perAttempt) return kMax;
  return attempts * perAttempt;
}

HVError HVCredentialsService::errorByEmbeddingError(const std::optional<HVError>& error, const HVError& inError) {
  if (!error) return inError;
  HVError embedded = inError;
  cv::Value value;
  // The error is stored in the XPC encoding so that initialErrorOf() can decode it. If encoding
  // fails, the key holds Describe()'s text instead.
  if (!cv::xpc::ArgumentCodec<HVError>::Encode(*error, value)) value = Describe(*error);
  embedded.userInfo()[std::string(kHVCredentialsInitialErrorKey)] = std::move(value);
  return embedded;
}

// Returns nil when the key is absent or its value does not decode as an error.
std::optional<HVError> HVCredentialsService::initialErrorOf(const HVError& error) {
  const cv::Value* value = error.userInfo().count(kHVCredentialsInitialErrorKey)
                               ? &error.userInfo().find(kHVCredentialsInitialErrorKey)->second
                               : nullptr;
  HVError decoded;
  if (!value || !cv::xpc::ArgumentCodec<HVError>::Decode(*value, decoded)) return std::nullopt;
  return decoded;
}

std::optional<std::string> HVCredentialsService::partner() const {
  std::lock_guard guard(state_->lock);
  return state_->partner;
}

// Renames the services and drops both connections under one lock, so no call sees new names with
// an old connection; the next call connects to the new services.
void HVCredentialsService::setPartner(std::optional<std::string> partner) {
  // These are declared outside the lock scope, so the dropped connections are released only after
  // the lock is freed; their invalidation handlers take this lock through forget().
  cv::xpc::Connection droppedPublic;
  cv::xpc::Connection droppedInternal;
  {
    std::lock_guard guard(state_->lock);
    state_->setPartnerLocked(std::move(partner));
    droppedPublic = std::move(state_->connPublic.connection);
    droppedInternal = std::move(state_->connInternal.connection);
    // With the slots reset to generation 0, a late handler of an old connection finds a different
    // generation and leaves any new connection alone.
    state_->connPublic = {};
    state_->connInternal = {};
  }
}

// Builds the connection when none exists, so asking for it opens it and logs the initialization.
cv::xpc::Connection HVCredentialsService::connPublic() { return state_->connection(State::Kind::Public).connection; }

cv::xpc::Connection HVCredentialsService::connInternal() {
  return state_->connection(State::Kind::Internal).connection;
}

HVCredentialsService::Logger HVCredentialsService::logger() const {
  std::lock_guard guard(state_->loggerLock);
  return state_->logger;
}

void HVCredentialsService::setLogger(Logger logger) {
  std::lock_guard guard(state_->loggerLock);
  state_->logger = std::move(logger);
}

// These are atomics, so no lock is needed; a new timeout applies to the next pause and the next
// synchronous wait.
uint64_t HVCredentialsService::timeout() const { return state_->timeout; }
void HVCredentialsService::setTimeout(uint64_t seconds) { state_->timeout = seconds; }
uint64_t HVCredentialsService::retries() const { return state_->retries; }
void HVCredentialsService::setRetries(uint64_t retries) { state_->retries = retries; }

std::optional<std::string> HVCredentialsService::srvCreds() const {
  std::lock_guard guard(state_->lock);
  return state_->srvCreds;
}

std::optional<std::string> HVCredentialsService::srvCredsInternal() const {
  std::lock_guard guard(state_->lock);
  return state_->srvCredsInternal;
}

std::shared_ptr<HVKeychain> HVCredentialsService::legacyKeychain() const {
  std::lock_guard guard(state_->legacyLock);
  return state_->legacyKeychain;
}

std::optional<std::string> HVCredentialsService::keychainItem() const {
  std::lock_guard guard(state_->lock);
  return state_->keychainItem;
}
