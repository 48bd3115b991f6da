/*
 * Runs long polls on a thread of its own. Each poll POSTs the identity object plus the last cursor
 * through the shared HttpClient, on a private multi handle that stop() can wake. A good reply
 * stores its cursor and passes a non-empty items array to the callback. A failure waits a jittered
 * back-off from BackoffDelay, and an empty reply that arrives too fast is spaced out. stop()
 * reaches the thread only through stopping_ (guarded by lock_), wake_ and curl_multi_wakeup.
 */
#include "cloudlink/hvnc/push_channel.h"

#include <random>

#include "cloudlink/hvnc/backoff.h"
#include "cloudlink/hvnc/json_depth.h"

namespace hvnc {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// The nesting limit applies to the identity text and to each reply; a reply is checked before it
// is parsed.
constexpr int kMaxJsonDepth = 512;
// Beyond the time the server may hold a poll, how long the answer may take to arrive.
constexpr unsigned kPollGraceMs = 15000;
// A server that answers empty polls at once would otherwise be polled in a tight loop.
constexpr auto kMinEmptyPollInterval = std::chrono::milliseconds(250);

// Each thread seeds its own generator once from random_device, so no locking is needed and
// channels get different jitter.
uint64_t RandomNumber() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator();
}

}  // namespace

std::shared_ptr<PushChannel> PushChannel::Start(std::shared_ptr<HttpClient> client, std::string path,
                                                const std::string& identityJson, const char* cursorJson,
                                                Delivery delivery, std::string& problem) {
  if (!client || !delivery.callback || path.empty() || path[0] != '/') {
    problem = "a push channel needs a client, a path and a callback";
    return nullptr;
  }
  // With exceptions off, bad text parses to a discarded value. is_object() rejects that value, so
  // malformed identity text fails here instead of throwing.
  Json identity = Json::parse(identityJson, nullptr, false);
  if (!identity.is_object() || !JsonNestingWithin(identityJson, kMaxJsonDepth)) {
    problem = "push identity is not a JSON object";
    return nullptr;
  }
  Json cursor = 0;
  if (cursorJson) {
    cursor = Json::parse(cursorJson, nullptr, false);
    // A cursor that does not parse, or parses to JSON null, falls back to 0, the same start as a
    // NULL cursorJson. For example, "abc" gives cursor 0.
    if (cursor.is_discarded() || cursor.is_null()) cursor = 0;
  }
  identity["cursor"] = std::move(cursor);
  // The server holds the poll no longer than this, well inside the transfer's time-out.
  identity["poll_seconds"] = client->config().pollSeconds;

  std::shared_ptr<PushChannel> channel(new PushChannel(std::move(client), std::move(path), std::move(identity), delivery));
  // If either libcurl allocation failed, the channel is dropped here before any thread exists, and
  // its destructor frees whichever handle was made.
  if (!channel->multi_ || !channel->handle_) {
    problem = "libcurl could not allocate the push channel's handles";
    return nullptr;
  }
  // The thread holds the channel, so a channel stopped from its own callback lives until it ends.
  channel->thread_ = std::thread([self = channel] { self->run(); });
  return channel;
}

PushChannel::PushChannel(std::shared_ptr<HttpClient> client, std::string path, Json identity, Delivery delivery)
    : client_(std::move(client)), path_(std::move(path)), request_(std::move(identity)), delivery_(delivery) {
  multi_ = curl_multi_init();
  handle_ = client_->newHandle();
}

PushChannel::~PushChannel() {
  if (thread_.joinable()) thread_.detach();  // only reached on the channel thread itself
  if (handle_) curl_easy_cleanup(handle_);
  if (multi_) curl_multi_cleanup(multi_);
}

void PushChannel::stop() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joining from the channel's own thread would deadlock, so the thread is detached. run() returns
  // at its next stopping() check, and the lambda's shared_ptr then destroys the channel.
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();
    return;
  }
  // The wakeup interrupts curl_multi_poll inside perform(), so a poll the server is holding ends
  // at once instead of at its time-out.
  curl_multi_wakeup(multi_);
  if (thread_.joinable()) thread_.join();
}

bool PushChannel::stopping() {
  std::lock_guard lock(lock_);
  return stopping_;
}

bool PushChannel::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(lock_);
  // wait_for with a predicate returns true once stopping_ is set. Negated, it gives false on stop
  // and true after the full delay.
  return !wake_.wait_for(lock, delay, [this] { return stopping_; });
}

void PushChannel::run() {
  // The multiply uses 64 bits so a large setting cannot overflow. For example, 30 gives a 30000 ms
  // ceiling.
  const auto ceiling = std::chrono::milliseconds(client_->config().maxBackoffSeconds * 1000ull);
  client_->config().log.info("Push channel started");
  while (!stopping()) {
    const auto started = Clock::now();
    const PollOutcome outcome = pollOnce();
    if (outcome == PollOutcome::Failed) {
      // A poll cut short by stop() also reports Failed. This check keeps it from counting as a
      // failure or waiting out a back-off.
      if (stopping()) break;
      ++failures_;
      auto delay = BackoffDelay(failures_, ceiling, RandomNumber());
      client_->config().log.debug("Push channel retries in " + std::to_string(delay.count()) + " ms");
      if (!pause(delay)) break;
      continue;
    }
    failures_ = 0;
    // For example, an empty reply after 100 ms waits another 150 ms, while one after 300 ms polls
    // again at once. Delivered replies never wait.
    if (outcome == PollOutcome::Empty && Clock::now() - started < kMinEmptyPollInterval) {
      if (!pause(std::chrono::duration_cast<std::chrono::milliseconds>(kMinEmptyPollInterval -
                                                                       (Clock::now() - started)))) {
        break;
      }
    }
  }
}

CURLcode PushChannel::perform(CURL* handle) {
  curl_multi_add_handle(multi_, handle);
  // The outcome stays CURLE_ABORTED_BY_CALLBACK when the loop leaves on stop() before libcurl
  // reports the transfer done.
  CURLcode outcome = CURLE_ABORTED_BY_CALLBACK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) {
      outcome = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        // The whole queue is drained, but only the DONE message of this handle sets the outcome.
        if (message->msg == CURLMSG_DONE && message->easy_handle == handle) outcome = message->data.result;
      }
      break;
    }
    if (stopping()) break;
    // Waits up to one second for socket activity or a wakeup, and stopping_ is checked before and
    // after the wait.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    if (stopping()) break;
  }
  curl_multi_remove_handle(multi_, handle);
  return outcome;
}

PushChannel::PollOutcome PushChannel::pollOnce() {
  const Logger& log = client_->config().log;
  // The first failure of a streak is worth a warning; the retries that follow are routine.
  auto failed = [&](const std::string& what) {
    if (stopping()) return PollOutcome::Failed;
    if (failures_ == 0) {
      log.warning("Push poll failed: " + what);
    } else {
      log.debug("Push poll failed: " + what);
    }
    return PollOutcome::Failed;
  };

  // The body is rebuilt for each poll so that it carries the cursor stored by the previous good
  // reply.
  const std::string body = request_.dump();
  Transfer transfer;
  // For example, pollSeconds 25 gives 25000 + 15000 = 40000 ms, so a poll the server holds for its
  // full time still completes.
  client_->prepare(handle_, transfer, path_, body, client_->config().pollSeconds * 1000 + kPollGraceMs);
  CURLcode code = perform(handle_);
  // After stop() the transfer's outcome is neither inspected nor logged.
  if (stopping()) return PollOutcome::Failed;
  Result result = client_->finish(handle_, code, transfer);
  if (result.status != HVNC_OK) return failed(result.message);

  if (!JsonNestingWithin(result.body, kMaxJsonDepth)) return failed("reply nests too deep");
  Json reply = Json::parse(result.body, nullptr, false);
  if (!reply.is_object()) return failed("reply is not a JSON object");
  // Any "error" member fails the poll, even when the HTTP status was fine.
  if (auto error = reply.find("error"); error != reply.end()) return failed("server error " + error->dump());
  auto cursor = reply.find("cursor");
  auto items = reply.find("items");
  if (cursor == reply.end() || cursor->is_null()) return failed("reply has no cursor");
  if (items != reply.end() && !items->is_array()) return failed("reply items are not an array");

  if (failures_ > 0) log.info("Push channel connected again");
  // The cursor is stored before delivery, so empty replies move it too, and the next request
  // resumes after these items.
  request_["cursor"] = *cursor;
  if (items == reply.end() || items->empty()) return PollOutcome::Empty;
  const std::string itemsText = items->dump();
  const std::string cursorText = cursor->dump();
  // A stop() that arrives after the transfer skips delivery. The callback runs on this thread and
  // may call stop() itself.
  if (!stopping()) delivery_.callback(delivery_.context, itemsText.c_str(), itemsText.size(), cursorText.c_str());
  return PollOutcome::Delivered;
}

}  // namespace hvnc
