// The reply shapes and error codes of the local cloud's request endpoints.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/value.h"

namespace cloudsim {

// Codes the agent acts on.
inline constexpr int64_t kInvalidCredentials = 32004;  // user token revoked or device removed
inline constexpr int64_t kServiceError = 32005;        // "data" carries {"code": n}
// Codes of this service for requests it cannot serve.
inline constexpr int64_t kUnknownBootstrapToken = 32002;
inline constexpr int64_t kUnknownLoginToken = 32003;
inline constexpr int64_t kUnknownCommand = 32010;
inline constexpr int64_t kInvalidRequest = 32600;  // the envelope lacks a service or method
inline constexpr int64_t kUnknownMethod = 32601;
inline constexpr int64_t kInvalidParams = 32602;   // a message field is missing or of the wrong type
inline constexpr int64_t kParseError = 32700;      // the body is not a JSON object (HTTP 400)
inline constexpr int64_t kBodyTooLarge = 32413;    // the body is over the limit (HTTP 413)

inline cv::Value ResultReply(cv::Value result) { return cv::Value::Dict({{"result", std::move(result)}}); }

inline cv::Value ErrorReply(int64_t code, std::string message, cv::Value data = {}) {
  cv::Value error = cv::Value::Dict({{"code", code}, {"message", std::move(message)}});
  if (!data.isNull()) error["data"] = std::move(data);
  return cv::Value::Dict({{"error", std::move(error)}});
}

inline bool IsErrorReply(const cv::Value& reply) { return reply.find("error") != nullptr; }

}  // namespace cloudsim
