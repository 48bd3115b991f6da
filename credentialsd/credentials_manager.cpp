/*
 * Keeps the credentials dictionary in a private keychain opened with the platform UUID, keeps a
 * legacy keychain copy beside it, caches the dictionary, and serves it to verified peers over two
 * XPC listeners. shouldAcceptNewConnection checks each peer's signature and pinned process, then
 * exports the read on the public listener and the write on the internal one. Reads answer from the
 * cache, or else open the keychains and fall back to the legacy copy. A write that fails for a
 * reason other than its value discards the private keychain and retries once. keychainLock_ is
 * held while propertiesLock_ is taken to read the keychain path.
 */
#include "credentialsd/credentials_manager.h"

#include <utility>

#include "accounts/credentials_protocol.h"
#include "foundation/log.h"
#include "foundation/system_info.h"
#include "platform/core/root_path.h"
#include "platform/security/os_status.h"
#include "platform/system/processes.h"

namespace {

// The platform's process names fit a 32-byte buffer with its terminator.
constexpr size_t kProcessNameLimit = 31;

std::string ProcessName(pid_t pid) {
  std::string name;
  if (auto path = cv::system::ExecutablePath(pid)) {
    // Keeps the part after the last slash. With no slash, npos + 1 wraps to 0 and the whole path
    // stays; an unknown process gives an empty name.
    name = path->substr(path->find_last_of('/') + 1);
  }
  if (name.size() > kProcessNameLimit) name.resize(kProcessNameLimit);
  return name;
}

// An empty dictionary counts as no credentials, so a read goes on to the keychains and then the
// legacy copy.
bool HasContent(const std::optional<cv::Dictionary>& credentials) { return credentials && !credentials->empty(); }

// The stored value is JSON, but only a dictionary is credentials.
HVError NotADictionaryError() {
  return HVError::WithDescription(std::string(kHVKeychainErrorDomain), kHVKeychainDataError,
                                  "Can't deserialize NSDictionary object.");
}

// Failures that come from the value, not from the keychain: the keychain is sound and stays.
bool IsValueError(const HVError& error) {
  // A value error leaves the private keychain in place; setCredentials discards and retries only
  // on other errors.
  return error.domain() == kHVKeychainErrorDomain &&
         (error.code() == kHVKeychainDataError || error.code() == cv::security::errSecDataTooLarge);
}

const std::string& ItemName() {
  static const std::string name(kHVCredentialsKeychainItem);
  return name;
}

}  // namespace

const std::shared_ptr<HVCredentialsManager>& HVCredentialsManager::sharedManager() {
  // A function-local static, created on the first call and only once, even when several threads
  // make that first call at the same time.
  static const std::shared_ptr<HVCredentialsManager> manager = std::make_shared<HVCredentialsManager>();
  return manager;
}

HVCredentialsManager::HVCredentialsManager() {
  HVError error;
  auto cs = std::make_shared<HVCodeSign>(&error);
  // An empty error domain means success. On failure the error is only logged, and the verifier is
  // kept anyway.
  if (!error.domain().empty()) HVLogError("CodeSign initWithError: %@", error);
  cs_ = std::move(cs);
}

HVCredentialsManager::HVCredentialsManager(std::shared_ptr<const HVCodeSign> cs) : cs_(std::move(cs)) {}

HVCredentialsManager::~HVCredentialsManager() { stop(); }

bool HVCredentialsManager::start(HVError* error) {
  auto listener = std::make_shared<cv::xpc::Listener>(std::string(kHVCredentialsServiceName));
  auto listenerInternal = std::make_shared<cv::xpc::Listener>(std::string(kHVCredentialsInternalServiceName));
  // The listeners hold their delegate; a weak hop keeps them from keeping the manager alive.
  std::weak_ptr<HVCredentialsManager> weakSelf = weak_from_this();
  // Refuses once the manager is gone. weak_from_this is empty unless the manager is owned by a
  // shared_ptr; in that case every connection is refused.
  auto accept = [weakSelf](cv::xpc::Listener& listener, cv::xpc::Connection& connection) {
    auto self = weakSelf.lock();
    return self && self->shouldAcceptNewConnection(listener, connection);
  };
  listener->setDelegate(accept);
  listenerInternal->setDelegate(accept);
  {
    std::lock_guard guard(propertiesLock_);
    // Stored before either listener resumes, so shouldAcceptNewConnection can already tell the
    // internal listener apart.
    keychainPath_ = cv::RootPath(kKeychainPath);
    listener_ = listener;
    listenerInternal_ = listenerInternal;
  }
  // The public listener resumes first. If it fails, && skips the internal listener and error holds
  // the public failure.
  return listener->resume(error) && listenerInternal->resume(error);
}

void HVCredentialsManager::stop() {
  std::shared_ptr<cv::xpc::Listener> listener;
  std::shared_ptr<cv::xpc::Listener> listenerInternal;
  {
    // Copies are taken under the lock so that invalidation runs without propertiesLock_ held. The
    // pointers stay stored after stop.
    std::lock_guard guard(propertiesLock_);
    listener = listener_;
    listenerInternal = listenerInternal_;
  }
  if (listener) listener->invalidate();
  if (listenerInternal) listenerInternal->invalidate();
}

bool HVCredentialsManager::isValidEndpoint(pid_t pid, HVError* error) const {
  if (!cs_) {
    // Without a verifier, every peer is refused.
    HVSetError(error, cv::security::OSStatusError(cv::security::errSecCSNoSuchCode, "HVCodeSign: "));
    return false;
  }
  return cs_->isValidPID(pid, error);
}

bool HVCredentialsManager::shouldAcceptNewConnection(cv::xpc::Listener& listener, cv::xpc::Connection& newConnection) {
  const pid_t pid = newConnection.processIdentifier();
  const std::string name = ProcessName(pid);
  HVError error;
  bool valid = isValidEndpoint(pid, &error);
  // The check looked the process up by its id. The peer is pinned: if it is still running now, the
  // id named the peer all along and not a process that took over a recycled id.
  if (valid && !newConnection.peerIsSameProcess()) {
    error = cv::security::OSStatusError(cv::security::errSecCSNoSuchCode, "SecCodeCopyGuestWithAttributes: ");
    valid = false;
  }
  if (!valid) {
    HVLogInfo("Refuse %d(%s): %@", pid, name, error);
    return false;
  }

  auto object = std::make_shared<cv::xpc::ExportedObject>();
  std::weak_ptr<HVCredentialsManager> weakSelf = weak_from_this();
  // The listener's identity decides the interface: the internal listener exports only
  // setCredentials, and any other listener exports only getCredentialsWithReply.
  if (&listener == listenerInternal().get()) {
    HVLogInfo("Accept(internal) %d(%s)", pid, name);
    // Exported methods hold the manager weakly. Once it is gone, a call is dropped and its reply
    // is never sent.
    object->implement(kHVSetCredentialsMethod, [weakSelf](std::optional<cv::Dictionary> credentials, auto reply) {
      if (auto self = weakSelf.lock()) self->setCredentials(credentials, reply);
    });
    newConnection.setExportedInterface(kHVXPCCredentialsInternal);
  } else {
    HVLogInfo("Accept(public) %d(%s)", pid, name);
    object->implement(kHVGetCredentialsMethod, [weakSelf](auto reply) {
      if (auto self = weakSelf.lock()) self->getCredentialsWithReply(reply);
    });
    newConnection.setExportedInterface(kHVXPCCredentials);
  }
  newConnection.setExportedObject(object);
  // Resumed only after the interface and the exported object are in place.
  newConnection.resume();
  return true;
}

std::optional<HVError> HVCredentialsManager::openKeychainsLocked() {
  std::optional<HVError> openError;
  // Once open, the private keychain is kept until discardKeychainLocked; a later change of
  // keychain path does not reopen it.
  if (!keychain_) {
    // Read anew at every open and never stored: the keychain opens only on this Mac.
    HVError error;
    keychain_ = HVKeychain::initWithKeychain(keychainPath(), GetPlatformUUID(), &error);
    if (!keychain_) openError = error;
  }
  // The legacy keychain opens without the platform UUID. A failure here is silent and is retried
  // at the next open, because the pointer stays null.
  if (!legacyKeychain_) legacyKeychain_ = HVKeychain::initWithKeychain(HVKeychain::defaultKeychainPath(), std::nullopt);
  return openError;
}

void HVCredentialsManager::getCredentialsWithReply(const ReadReply& reply) {
  std::optional<cv::Dictionary> credentials;
  std::optional<HVError> replyError;
  {
    std::lock_guard guard(keychainLock_);
    // A cache with content is answered without touching the keychains.
    if (!HasContent(cachedCredentials_)) {
      replyError = openKeychainsLocked();
      if (keychain_) {
        HVError error;
        auto item = keychain_->getItem(ItemName(), &error);
        if (item && item->isDictionary()) {
          cachedCredentials_ = *item->dictionary();
        } else {
          cachedCredentials_.reset();
          // A stored value that is not a dictionary reports NotADictionaryError; a failed read
          // reports the keychain's own error.
          replyError = item ? NotADictionaryError() : error;
        }
      }
      // Falls back to the legacy copy when the private keychain gave nothing or an empty
      // dictionary. The private keychain's error is kept even when the legacy copy supplies
      // credentials, so the reply can carry both.
      if (!HasContent(cachedCredentials_)) {
        cachedCredentials_.reset();
        if (legacyKeychain_) {
          auto legacy = legacyKeychain_->getItem(ItemName());
          if (legacy && legacy->isDictionary()) cachedCredentials_ = *legacy->dictionary();
        }
      }
    }
    if (cachedCredentials_) {
      HVLogInfo("Read credentials: %@", "OK");
    } else {
      HVLogInfo("Read credentials: %@", replyError);
    }
    credentials = cachedCredentials_;
  }
  // Called after the lock is released, so a reply that makes another request does not block on
  // keychainLock_.
  reply(std::move(credentials), std::move(replyError));
}

bool HVCredentialsManager::writeLocked(const std::optional<cv::Dictionary>& credentials, HVError* error) {
  // An open failure is recorded in error, but the write still goes on to the legacy copy.
  if (auto openError = openKeychainsLocked()) {
    HVSetError(error, *openError);
  }
  // ok reflects only the private keychain. The legacy copy is written or deleted whether or not
  // that succeeded, and its outcome is ignored.
  bool ok = false;
  if (credentials) {
    const cv::Value value(*credentials);
    if (keychain_) ok = keychain_->setItem(ItemName(), value, error);
    if (legacyKeychain_) legacyKeychain_->setItem(ItemName(), value);
  } else {
    if (keychain_) ok = keychain_->deleteItem(ItemName(), error);
    if (legacyKeychain_) legacyKeychain_->deleteItem(ItemName());
  }
  if (ok) {
    HVLogInfo("Write credentials: %@", "OK");
  } else {
    HVLogInfo("Write credentials: %@", error);
  }
  return ok;
}

void HVCredentialsManager::discardKeychainLocked() {
  if (!keychain_) return;  // never opened: there is no file of ours to remove
  HVError error;
  if (keychain_->deleteWithError(&error)) {
    HVLogError("Unable to modify keychain entry. Delete: %@", "OK");
  } else {
    HVLogError("Unable to modify keychain entry. Delete: %@", error);
  }
  // Forgotten even when the delete failed, so the next open starts a fresh keychain.
  keychain_.reset();
}

void HVCredentialsManager::setCredentials(const std::optional<cv::Dictionary>& credentials, const WriteReply& reply) {
  bool ok = false;
  std::optional<HVError> replyError;
  {
    std::lock_guard guard(keychainLock_);
    HVError error;
    ok = writeLocked(credentials, &error);
    // Trace: a keychain made on another Mac fails to open, so writeLocked returns false with a
    // keychain error. The file is discarded, and the second writeLocked creates a fresh keychain
    // and succeeds. A value that is too large skips all of this and is reported as is.
    if (!ok && !IsValueError(error)) {
      // The private keychain is unusable (made on another Mac, damaged): start afresh with the
      // current password, and let this write go to the fresh keychain rather than fail it.
      discardKeychainLocked();
      error = HVError();
      ok = writeLocked(credentials, &error);
      if (!ok && !IsValueError(error)) {
        discardKeychainLocked();
        // The legacy copy may have taken the change: the next read asks the keychains again
        // instead of answering with what the cache held before.
        cachedCredentials_.reset();
      }
    }
    // On success the cache takes the written value. After a delete it becomes empty, so the next
    // read goes to the keychains.
    if (ok) cachedCredentials_ = credentials;
    // When the first write fails on a value error, the cache keeps what it held before.
    if (!ok) replyError = error;
  }
  reply(ok, std::move(replyError));
}

std::shared_ptr<const HVCodeSign> HVCredentialsManager::cs() const { return cs_; }

std::shared_ptr<cv::xpc::Listener> HVCredentialsManager::listener() const {
  // Each accessor copies its member under the lock that guards it.
  std::lock_guard guard(propertiesLock_);
  return listener_;
}

std::shared_ptr<cv::xpc::Listener> HVCredentialsManager::listenerInternal() const {
  std::lock_guard guard(propertiesLock_);
  return listenerInternal_;
}

std::optional<cv::Dictionary> HVCredentialsManager::cachedCredentials() const {
  std::lock_guard guard(keychainLock_);
  return cachedCredentials_;
}

std::shared_ptr<HVKeychain> HVCredentialsManager::keychain() const {
  std::lock_guard guard(keychainLock_);
  return keychain_;
}

std::shared_ptr<HVKeychain> HVCredentialsManager::legacyKeychain() const {
  std::lock_guard guard(keychainLock_);
  return legacyKeychain_;
}

std::string HVCredentialsManager::keychainPath() const {
  std::lock_guard guard(propertiesLock_);
  return keychainPath_;
}
