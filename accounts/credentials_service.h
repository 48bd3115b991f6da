// HVCredentialsService: the client of the credentials daemon. It reads the credentials dictionary
// over the public service (partner + ".agent-credentials") and writes it over the internal one
// (partner + ".agent-credentials-internal"), both in the system domain. When the daemon cannot be
// reached, reads fall back to the legacy copy the daemon keeps in the system default keychain.
//
// Threads: any thread may call it. The two connections, their names and the partner are guarded by
// the service's lock; timeout, retries and logger may be read and set from any thread. Reply blocks
// run on the connection's queue; the synchronous calls block the caller and must not be made from
// a reply block of this service.
//
// Lifetime: the shared service lives for the process. Other instances may go while replies, retries
// or connection handlers are still pending: those hold the service weakly, and a pending call whose
// service is gone answers its block with the connection error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accounts/keychain.h"
#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/xpc/connection.h"

// The credentials library's version, kept in the binary for whoever inspects it.
extern const char kHVCredentialsLibraryVersion[];  // "libcredentials_version: 1.3.0.25"

// Logger levels.
inline constexpr int64_t kHVCredentialsLogInfo = 0;
inline constexpr int64_t kHVCredentialsLogError = 1;

// The user-info key under which a legacy-read error carries the connection error (spelled so).
inline constexpr std::string_view kHVCredentialsInitialErrorKey = "IntitialError";

// Code 60 (ETIMEDOUT) in the POSIX domain: the daemon did not answer within requestTimeout().
inline constexpr int64_t kHVCredentialsTimeoutCode = 60;
inline constexpr std::string_view kHVCredentialsTimeoutDescription = "Credentials service timeout";

class HVCredentialsService {
 public:
  using ReadReply = std::function<void(std::optional<cv::Dictionary> credentials, std::optional<HVError> error)>;
  using WriteReply = std::function<void(bool success, std::optional<HVError> error)>;
  using Logger = std::function<void(int64_t level, const std::string& message)>;

  // The process-wide instance, created on first use and never destroyed.
  static HVCredentialsService& sharedService();

  // A service whose partner comes from the bundle identifier (default: the main bundle's): its
  // first two dot-separated components. With fewer than two, the partner and the names stay unset
  // and every call fails with a connection error.
  explicit HVCredentialsService(std::optional<std::string> bundleIdentifier = std::nullopt);
  ~HVCredentialsService();
  HVCredentialsService(const HVCredentialsService&) = delete;
  HVCredentialsService& operator=(const HVCredentialsService&) = delete;

  // Synchronous calls: wait at most requestTimeout() for the reply. A read that times out fails with
  // the POSIX error 60 "Credentials service timeout" and, when the caller asked for the error,
  // returns the legacy credentials.
  std::optional<cv::Dictionary> getCredentialsWithError(HVError* error = nullptr);
  bool setCredentials(const std::optional<cv::Dictionary>& credentials, HVError* error = nullptr);
  // setCredentials(nil): deletes the stored credentials.
  bool deleteCredentialsWithError(HVError* error = nullptr);

  // Asynchronous calls. A failed connection is retried `retries` times (default: retries()), with
  // a pause of timeout() seconds each; then a read answers with the legacy credentials, a write
  // with (false, the connection error).
  void getCredentialsWithReply(ReadReply reply);
  void getCredentialsWithReply(ReadReply reply, uint64_t retries);
  void setCredentials(const std::optional<cv::Dictionary>& credentials, WriteReply reply);
  void setCredentials(const std::optional<cv::Dictionary>& credentials, WriteReply reply, uint64_t retries);
  void deleteCredentialsReply(WriteReply reply);

  // The legacy credentials item (keychainItem()) of the system default keychain.
  std::optional<cv::Dictionary> getLegacyCredentials(HVError* error = nullptr);

  // How long the synchronous calls wait, in seconds: (retries + 1) x timeout x 2.
  uint64_t requestTimeout() const;

  // errorByEmbeddingError:inError: `inError` (same domain and code) whose user info also holds
  // `error` under "IntitialError"; `inError` unchanged when `error` is nil.
  static HVError errorByEmbeddingError(const std::optional<HVError>& error, const HVError& inError);
  // The error embedded under "IntitialError" (stored as the XPC layer encodes errors), or nil.
  static std::optional<HVError> initialErrorOf(const HVError& error);

  // Properties.
  std::optional<std::string> partner() const;
  // Recomputes srvCreds, srvCredsInternal and keychainItem and forgets both connections.
  void setPartner(std::optional<std::string> partner);
  // The connections, created on first use and dropped when they are invalidated or interrupted.
  // Empty when the service name is unset.
  cv::xpc::Connection connPublic();
  cv::xpc::Connection connInternal();
  Logger logger() const;
  void setLogger(Logger logger);  // an empty block discards messages
  uint64_t timeout() const;
  void setTimeout(uint64_t seconds);
  uint64_t retries() const;
  void setRetries(uint64_t retries);
  std::optional<std::string> srvCreds() const;
  std::optional<std::string> srvCredsInternal() const;
  // The system default keychain; null until the first legacy read opened it.
  std::shared_ptr<HVKeychain> legacyKeychain() const;
  std::optional<std::string> keychainItem() const;

 private:
  // Everything the service holds; pending replies and connection handlers hold it weakly.
  struct State;
  std::shared_ptr<State> state_;
};
