// The push channel: long polls that the server holds open until it has items for the device.
//
// One thread per channel runs poll after poll. A poll that fails (server gone, network down, a bad
// answer) is retried after a bounded, jittered back-off that resets after the next good poll, so
// the channel outlives server restarts and network drops without hammering the server. The cursor
// of the last good poll goes with the next one, so items are not delivered twice.
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "cloudlink/hvnc/http_client.h"

namespace hvnc {

class PushChannel : public std::enable_shared_from_this<PushChannel> {
 public:
  struct Delivery {
    hvnc_push_fn callback = nullptr;
    void* context = nullptr;
  };

  static std::shared_ptr<PushChannel> Start(std::shared_ptr<HttpClient> client, std::string path,
                                            const std::string& identityJson, const char* cursorJson,
                                            Delivery delivery, std::string& problem);
  ~PushChannel();

  // See push_stop in hvnc_abi.h.
  void stop();

 private:
  PushChannel(std::shared_ptr<HttpClient> client, std::string path, nlohmann::json identity, Delivery delivery);

  void run();
  enum class PollOutcome { Failed, Empty, Delivered };
  // One poll; failures are logged.
  PollOutcome pollOnce();
  // Performs the transfer on the channel's multi handle, waking up at once when stop() is called.
  CURLcode perform(CURL* handle);
  bool stopping();
  // Sleeps up to `delay`; false when stop() was called meanwhile.
  bool pause(std::chrono::milliseconds delay);

  const std::shared_ptr<HttpClient> client_;
  const std::string path_;
  nlohmann::json request_;  // identity plus "cursor"; used on the channel thread only
  const Delivery delivery_;
  CURLM* multi_ = nullptr;
  CURL* handle_ = nullptr;  // used on the channel thread only
  unsigned failures_ = 0;   // consecutive failed polls; channel thread only

  std::mutex lock_;  // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace hvnc
