// JSON-over-HTTPS requests with connection reuse.
//
// Finished easy handles go back to a small pool and keep their live connections, so a following
// request to the same endpoint skips the TCP and TLS handshakes; DNS results and TLS sessions are
// shared between all handles of the client. Any number of threads may post at once: each request
// owns its handle for its duration.
#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cloudlink/hvnc/logger.h"
#include "cloudlink/hvnc/tls_trust.h"

namespace hvnc {

struct ClientConfig {
  std::string endpoint;
  std::string clientId;
  unsigned connectTimeoutMs = 5000;
  unsigned pollSeconds = 25;
  unsigned maxBackoffSeconds = 30;
  size_t maxReplyBytes = 16u << 20;
  Logger log;
};

struct Result {
  int status = HVNC_OK;
  long httpStatus = 0;
  std::string body;
  std::string message;
};

// The reply of one transfer as it arrives, bounded by the client's limit.
struct Transfer {
  std::string body;
  size_t limit = 0;
  bool overflow = false;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

class HttpClient {
 public:
  static std::shared_ptr<HttpClient> Create(const hvnc_config& config, std::string& problem);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const ClientConfig& config() const { return config_; }

  Result post(const std::string& path, std::string_view body, unsigned timeoutMs);

  // For the push channel, which drives its own handle: a new handle sharing this client's caches,
  // its set-up for one POST, and the outcome once libcurl finished it.
  CURL* newHandle();
  void prepare(CURL* handle, Transfer& transfer, const std::string& path, std::string_view body,
               unsigned timeoutMs) const;
  Result finish(CURL* handle, CURLcode code, Transfer& transfer) const;

 private:
  explicit HttpClient(ClientConfig config);

  CURL* acquire();
  void release(CURL* handle);

  static void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void UnlockShare(CURL*, curl_lock_data data, void* self);

  ClientConfig config_;
  ExtraTrust trust_;
  curl_slist* headers_ = nullptr;  // immutable after creation; read by every transfer
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;

  static constexpr size_t kMaxIdleHandles = 8;
  std::mutex poolLock_;  // guards idle_
  std::vector<CURL*> idle_;
};

}  // namespace hvnc
