// HVCredentialsManager: the credentials daemon's one object. It holds the Mac's credentials
// dictionary in a private file keychain locked with the platform UUID, mirrors it into the system
// keychain (the legacy copy that clients read when the daemon cannot be reached), caches it, and
// serves it on two services: the public one only reads, the internal one only writes. Only peers
// signed by the daemon's own team may connect to either.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "accounts/keychain.h"
#include "foundation/code_sign.h"
#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/xpc/listener.h"

class HVCredentialsManager : public cv::xpc::ListenerDelegate,
                             public std::enable_shared_from_this<HVCredentialsManager> {
 public:
  using ReadReply = std::function<void(std::optional<cv::Dictionary> credentials, std::optional<HVError> error)>;
  using WriteReply = std::function<void(bool success, std::optional<HVError> error)>;

  // "/Library/Application Support/Corvane/agent/Account.keychain", before RootPath.
  static constexpr std::string_view kKeychainPath = "/Library/Application Support/Corvane/agent/Account.keychain";

  // The process-wide instance, created once.
  static const std::shared_ptr<HVCredentialsManager>& sharedManager();

  // init: the verifier of the running program's own signing identity.
  HVCredentialsManager();
  // The same with a verifier handed in (nil refuses every peer); for programs and tests that
  // establish it otherwise.
  explicit HVCredentialsManager(std::shared_ptr<const HVCodeSign> cs);
  ~HVCredentialsManager() override;
  HVCredentialsManager(const HVCredentialsManager&) = delete;
  HVCredentialsManager& operator=(const HVCredentialsManager&) = delete;

  // Sets the keychain path and checks in both services (public first). Fails, with the listener's
  // error, when a service cannot be checked in.
  bool start(HVError* error = nullptr);
  // Stops accepting on both services (accepted connections live on).
  void stop();

  // listener:shouldAcceptNewConnection:
  bool shouldAcceptNewConnection(cv::xpc::Listener& listener, cv::xpc::Connection& newConnection) override;
  // isValidEndpoint:error: the running process with that id passes the signature check.
  bool isValidEndpoint(pid_t pid, HVError* error = nullptr) const;

  // getCredentialsWithReply: (public service).
  void getCredentialsWithReply(const ReadReply& reply);
  // setCredentials:reply: (internal service); nil deletes.
  void setCredentials(const std::optional<cv::Dictionary>& credentials, const WriteReply& reply);

  // Properties.
  std::shared_ptr<const HVCodeSign> cs() const;
  std::shared_ptr<cv::xpc::Listener> listener() const;
  std::shared_ptr<cv::xpc::Listener> listenerInternal() const;
  std::optional<cv::Dictionary> cachedCredentials() const;
  std::shared_ptr<HVKeychain> keychain() const;
  std::shared_ptr<HVKeychain> legacyKeychain() const;
  std::string keychainPath() const;

 private:
  // Opens whichever keychain is still absent. Returns the private keychain's open error, if any.
  std::optional<HVError> openKeychainsLocked();
  // One write to the private keychain (and, when it took, to the legacy copy).
  bool writeLocked(const std::optional<cv::Dictionary>& credentials, HVError* error);
  // Deletes the private keychain file and forgets it, so the next use creates a fresh one.
  void discardKeychainLocked();

  // Set at creation (or in start), read-only afterwards.
  std::shared_ptr<const HVCodeSign> cs_;
  mutable std::mutex propertiesLock_;  // guards listener_, listenerInternal_, keychainPath_
  std::shared_ptr<cv::xpc::Listener> listener_;
  std::shared_ptr<cv::xpc::Listener> listenerInternal_;
  std::string keychainPath_;

  // Every read and write holds this lock: one request at a time touches the keychains and the cache.
  mutable std::mutex keychainLock_;
  std::optional<cv::Dictionary> cachedCredentials_;
  std::shared_ptr<HVKeychain> keychain_;
  std::shared_ptr<HVKeychain> legacyKeychain_;
};
