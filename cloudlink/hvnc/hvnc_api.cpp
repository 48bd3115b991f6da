// The exported entry point of libhvnc.so: the C function table over the client and push channel.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cloudlink/hvnc/http_client.h"
#include "cloudlink/hvnc/push_channel.h"
#include "cloudlink/hvnc_abi.h"

// The wrapper holds a shared_ptr, so a push channel started from this client keeps the HttpClient
// alive after ClientDestroy deletes the wrapper.
struct hvnc_client {
  std::shared_ptr<hvnc::HttpClient> client;
};

struct hvnc_push {
  std::shared_ptr<hvnc::PushChannel> channel;
};

namespace {

// snprintf cuts the text to size - 1 bytes and always NUL-terminates it. A null buffer or a zero
// size drops the message.
void CopyMessage(const std::string& text, char* out, size_t size) {
  if (!out || size == 0) return;
  std::snprintf(out, size, "%s", text.c_str());
}

hvnc_client* ClientCreate(const hvnc_config* config, char* error, size_t errorSize) {
  if (!config) {
    CopyMessage("no configuration", error, errorSize);
    return nullptr;
  }
  std::string problem;
  auto client = hvnc::HttpClient::Create(*config, problem);
  if (!client) {
    CopyMessage(problem, error, errorSize);
    return nullptr;
  }
  return new hvnc_client{std::move(client)};
}

void ClientDestroy(hvnc_client* client) { delete client; }

// The body goes into malloc'd memory so that ReplyFree can release it with free. The extra byte
// holds the NUL, so an empty body still gives "". If malloc fails, a successful result becomes
// HVNC_ERROR_BAD_REPLY, and an earlier error keeps its own status and message.
void FillReply(hvnc::Result&& result, hvnc_reply* reply) {
  reply->status = result.status;
  reply->http_status = result.httpStatus;
  reply->body = static_cast<char*>(std::malloc(result.body.size() + 1));
  if (reply->body) {
    std::memcpy(reply->body, result.body.data(), result.body.size());
    reply->body[result.body.size()] = '\0';
    reply->body_length = result.body.size();
  } else {
    reply->body_length = 0;
    if (reply->status == HVNC_OK) {
      reply->status = HVNC_ERROR_BAD_REPLY;
      result.message = "out of memory for the reply";
    }
  }
  CopyMessage(result.message, reply->message, sizeof reply->message);
}

int Post(hvnc_client* client, const char* path, const char* body, size_t bodyLength, unsigned timeoutMs,
         hvnc_reply* reply) {
  if (!reply) return HVNC_ERROR_INVALID_ARGUMENT;
  *reply = hvnc_reply{};
  // A null body is accepted only with length 0, and is then replaced by "" for the string_view.
  if (!client || !path || (!body && bodyLength > 0)) {
    FillReply(hvnc::Result{HVNC_ERROR_INVALID_ARGUMENT, 0, {}, "missing client, path or body"}, reply);
    return reply->status;
  }
  FillReply(client->client->post(path, std::string_view(body ? body : "", bodyLength), timeoutMs), reply);
  return reply->status;
}

void ReplyFree(hvnc_reply* reply) {
  if (!reply) return;
  std::free(reply->body);
  reply->body = nullptr;
  reply->body_length = 0;
}

hvnc_push* PushStart(hvnc_client* client, const char* path, const char* identityJson, const char* cursorJson,
                     hvnc_push_fn callback, void* context, char* error, size_t errorSize) {
  if (!client || !path || !identityJson) {
    CopyMessage("missing client, path or identity", error, errorSize);
    return nullptr;
  }
  std::string problem;
  auto channel = hvnc::PushChannel::Start(client->client, path, identityJson, cursorJson, {callback, context}, problem);
  if (!channel) {
    CopyMessage(problem, error, errorSize);
    return nullptr;
  }
  return new hvnc_push{std::move(channel)};
}

// When called from the channel's own callback, stop() only detaches the thread. That thread still
// owns the channel through its own shared_ptr, so deleting the wrapper here is fine.
void PushStop(hvnc_push* push) {
  if (!push) return;
  push->channel->stop();
  delete push;
}

constexpr hvnc_api kApi = {
    HVNC_ABI_VERSION, &ClientCreate, &ClientDestroy, &Post, &ReplyFree, &PushStart, &PushStop,
};

}  // namespace

// Any other ABI version gets NULL. call_once runs curl_global_init once, before the first table is
// handed out, even when several threads ask at the same time.
extern "C" __attribute__((visibility("default"))) const hvnc_api* hvnc_get_api(unsigned abiVersion) {
  if (abiVersion != HVNC_ABI_VERSION) return nullptr;
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return &kApi;
}
