/*
 * Sends JSON POST requests to one https endpoint with libcurl, reusing easy handles and their open
 * connections across calls. Create checks and normalizes the config, loads extra trust anchors,
 * and returns null with a reason on any fatal problem. The constructor builds the shared header
 * list and a curl share for DNS and TLS sessions. post takes a handle from the idle pool,
 * configures it in prepare, runs the transfer while a per-call Transfer collects the body, maps
 * libcurl's outcome to an hvnc status in finish, and returns the handle to the pool.
 */
#include "cloudlink/hvnc/http_client.h"

#include <algorithm>

namespace hvnc {

namespace {

// Returning fewer bytes than given makes libcurl abort the transfer. overflow records that this
// limit caused the abort, so finish can tell it apart from other write errors. For example, with a
// 16 MiB limit, a body 10 bytes short of 16 MiB refuses a 20-byte chunk.
size_t CollectBody(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  size_t bytes = size * count;
  if (transfer->body.size() + bytes > transfer->limit) {
    transfer->overflow = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  transfer->body.append(data, bytes);
  return bytes;
}

}  // namespace

std::shared_ptr<HttpClient> HttpClient::Create(const hvnc_config& config, std::string& problem) {
  ClientConfig settings;
  settings.endpoint = config.endpoint ? config.endpoint : "";
  settings.clientId = config.client_id ? config.client_id : "";
  if (settings.endpoint.rfind("https://", 0) != 0 || settings.endpoint.size() <= 8) {
    problem = "endpoint must be an https URL: \"" + settings.endpoint + "\"";
    return nullptr;
  }
  while (settings.endpoint.size() > 8 && settings.endpoint.back() == '/') settings.endpoint.pop_back();
  // The client id is written into a header line, where a line break would split it into extra
  // headers.
  if (settings.clientId.find_first_of("\r\n") != std::string::npos) {
    problem = "client id must not contain line breaks";
    return nullptr;
  }
  // For each of these four fields, zero keeps the ClientConfig default.
  if (config.connect_timeout_ms) settings.connectTimeoutMs = config.connect_timeout_ms;
  if (config.poll_seconds) settings.pollSeconds = config.poll_seconds;
  if (config.max_backoff_seconds) settings.maxBackoffSeconds = config.max_backoff_seconds;
  if (config.max_reply_bytes) settings.maxReplyBytes = config.max_reply_bytes;
  settings.log = Logger(config.log, config.log_context);

  std::shared_ptr<HttpClient> client(new HttpClient(std::move(settings)));
  // Every CA file is required: a null path or a file that fails to load makes Create fail. The
  // platform trust files below are optional: failures are only logged, and null entries are
  // skipped.
  for (size_t i = 0; i < config.ca_file_count; ++i) {
    if (!config.ca_files[i] || !client->trust_.addPEMFile(config.ca_files[i], problem)) {
      if (!config.ca_files[i]) problem = "CA file path is NULL";
      return nullptr;
    }
  }
  for (size_t i = 0; i < config.trust_file_count; ++i) {
    std::string skipped;
    if (config.trust_files[i] && !client->trust_.addPEMFile(config.trust_files[i], skipped)) {
      client->config_.log.warning("Skipped trust file: " + skipped);
    }
  }
  // The constructor cannot report failure, so failed allocation of the share or the header list is
  // caught here.
  if (!client->share_ || !client->headers_) {
    problem = "libcurl could not allocate its handles";
    return nullptr;
  }
  return client;
}

HttpClient::HttpClient(ClientConfig config) : config_(std::move(config)) {
  headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
  headers_ = curl_slist_append(headers_, "Accept: application/json");
  headers_ = curl_slist_append(headers_, "Expect:");  // no 100-continue round trip
  headers_ = curl_slist_append(headers_, ("X-CNP-Client: " + config_.clientId).c_str());

  // The share lets every pooled handle reuse DNS results and TLS sessions. libcurl calls LockShare
  // and UnlockShare around each shared item because handles run on different threads.
  share_ = curl_share_init();
  if (share_) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpClient::LockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpClient::UnlockShare);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpClient::~HttpClient() {
  for (CURL* handle : idle_) curl_easy_cleanup(handle);
  if (share_) curl_share_cleanup(share_);
  curl_slist_free_all(headers_);
}

// One mutex per curl_lock_data kind. The access mode is ignored, so shared access also locks
// exclusively.
void HttpClient::LockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<HttpClient*>(self)->shareLocks_[data].lock();
}

void HttpClient::UnlockShare(CURL*, curl_lock_data data, void* self) {
  static_cast<HttpClient*>(self)->shareLocks_[data].unlock();
}

CURL* HttpClient::newHandle() { return curl_easy_init(); }

// Takes the most recently released idle handle first. A new handle is created outside poolLock_,
// so its creation does not block other threads.
CURL* HttpClient::acquire() {
  {
    std::lock_guard lock(poolLock_);
    if (!idle_.empty()) {
      CURL* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  return newHandle();
}

// Keeps at most kMaxIdleHandles idle handles. Any others are cleaned up outside the lock, which
// closes their connections.
void HttpClient::release(CURL* handle) {
  {
    std::lock_guard lock(poolLock_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(handle);
}

void HttpClient::prepare(CURL* handle, Transfer& transfer, const std::string& path, std::string_view body,
                         unsigned timeoutMs) const {
  // Reset keeps the handle's live connections and caches, and drops every option of its last use.
  curl_easy_reset(handle);
  transfer.limit = config_.maxReplyBytes;
  // libcurl copies string options, so the local url need not outlive this call. POSTFIELDS is not
  // copied, so body must stay valid until curl_easy_perform returns, which post ensures.
  std::string url = config_.endpoint + path;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // Allowing only https and following no redirects keeps each request on the configured endpoint.
  // NOSIGNAL keeps libcurl from using signals for its timeouts, which threaded use requires.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_SHARE, share_);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "hvnc/1");
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // An empty string asks for every content encoding libcurl supports.
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  // The connect time-out is the smaller of the call's time-out and the configured one, so a 700 ms
  // call never waits longer than 700 ms to connect.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(timeoutMs, config_.connectTimeoutMs)));
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system store as one bundle file, not also the hashed folder: only then does libcurl keep the
  // parsed store between connections instead of reading the whole bundle for each new one.
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  // The TLS context callback is installed only when extra anchors were loaded.
  if (trust_.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &ExtraTrust::AddToSSLContext);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, const_cast<ExtraTrust*>(&trust_));
  }
  // Rejects a reply whose announced size exceeds the limit before reading it. A body with no
  // announced size is caught by CollectBody's limit instead.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(config_.maxReplyBytes));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  // errorBuffer lives in transfer, which post keeps alive through finish, where it is read.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
}

// A completed transfer with any status other than 200 becomes HVNC_ERROR_HTTP_STATUS, and its body
// is still returned. An overflow caught by either size limit becomes HVNC_ERROR_BAD_REPLY.
// Timeouts keep libcurl's text, and every other failure is a connection error.
Result HttpClient::finish(CURL* handle, CURLcode code, Transfer& transfer) const {
  Result result;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.httpStatus);
  auto detail = [&] {
    std::string text = curl_easy_strerror(code);
    if (transfer.errorBuffer[0]) text += std::string(": ") + transfer.errorBuffer;
    return text;
  };
  if (code == CURLE_OK) {
    if (result.httpStatus != 200) {
      result.status = HVNC_ERROR_HTTP_STATUS;
      result.message = "HTTP status " + std::to_string(result.httpStatus);
    }
    result.body = std::move(transfer.body);
  } else if ((code == CURLE_WRITE_ERROR && transfer.overflow) || code == CURLE_FILESIZE_EXCEEDED) {
    result.status = HVNC_ERROR_BAD_REPLY;
    result.message = "reply larger than " + std::to_string(config_.maxReplyBytes) + " bytes";
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    result.status = HVNC_ERROR_TIMEOUT;
    result.message = detail();
  } else {
    result.status = HVNC_ERROR_CONNECTION;
    result.message = detail();
  }
  return result;
}

Result HttpClient::post(const std::string& path, std::string_view body, unsigned timeoutMs) {
  // To libcurl a zero time-out means no limit, and a path without a leading '/' would join badly
  // with the trimmed endpoint, so both are refused before a handle is taken.
  if (timeoutMs == 0 || path.empty() || path[0] != '/') {
    return Result{HVNC_ERROR_INVALID_ARGUMENT, 0, {}, "a request needs a path and a time-out"};
  }
  CURL* handle = acquire();
  if (!handle) return Result{HVNC_ERROR_CONNECTION, 0, {}, "libcurl could not allocate a handle"};
  Transfer transfer;
  prepare(handle, transfer, path, body, timeoutMs);
  CURLcode code = curl_easy_perform(handle);
  Result result = finish(handle, code, transfer);
  // Released only after finish has read the status from it, because another thread may take the
  // handle immediately.
  release(handle);
  return result;
}

}  // namespace hvnc
