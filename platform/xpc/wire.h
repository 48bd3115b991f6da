// The wire format of XPC connections: each message is a binary property list preceded by its
// length (4 bytes, big-endian). A message is one of three dictionaries:
//
//   invocation  {"selector": string, "arguments": array, "reply": integer}   reply 0 = one-way
//   reply       {"replyTo": integer > 0, "arguments": array}
//               {"replyTo": integer > 0, "error": {"code": integer, "description": string}}
//   control     {"control": "refused" | "invalidated"}   (listener side to client only)
//
// Anything else, an empty or oversized frame included, is malformed and ends the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"

namespace cv::xpc::wire {

// Larger messages are refused on both sides.
inline constexpr uint32_t kMaxMessageSize = 4u << 20;
inline constexpr size_t kHeaderSize = 4;
inline constexpr size_t kMaxSelectorLength = 1024;

namespace key {
inline constexpr std::string_view kSelector = "selector";
inline constexpr std::string_view kArguments = "arguments";
inline constexpr std::string_view kReply = "reply";
inline constexpr std::string_view kReplyTo = "replyTo";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kCode = "code";
inline constexpr std::string_view kDescription = "description";
inline constexpr std::string_view kControl = "control";
}  // namespace key

inline constexpr std::string_view kControlRefused = "refused";
inline constexpr std::string_view kControlInvalidated = "invalidated";

struct Invocation {
  std::string selector;
  cv::Array arguments;
  uint64_t replyId = 0;  // 0: one-way
};

struct Reply {
  uint64_t replyTo = 0;
  cv::Array arguments;
};

// The peer refused the message it was sent (unknown selector, arguments of the wrong types, a reply
// that was never given).
struct Failure {
  uint64_t replyTo = 0;
  int64_t code = 0;
  std::string description;
};

enum class Control { Refused, Invalidated };

using Message = std::variant<Invocation, Reply, Failure, Control>;

// The framed bytes of a message; fails (with the reason in `error`) when the message cannot be
// written as a property list or is larger than kMaxMessageSize.
std::optional<Data> Encode(const Message& message, HVError* error = nullptr);

// Reads one message body (without its header); nullopt with the reason when it is malformed.
std::optional<Message> Decode(std::span<const uint8_t> body, std::string* reason = nullptr);

// Splits a byte stream into message bodies. A header announcing an empty or oversized body fails
// at once, without waiting for the body.
class FrameDecoder {
 public:
  void append(const uint8_t* bytes, size_t count);
  // The next complete body; nullopt when more bytes are needed or after a failure.
  std::optional<std::vector<uint8_t>> next();
  bool failed() const { return failed_; }
  const std::string& failure() const { return failure_; }
  // Bytes held that belong to messages not yet complete.
  size_t buffered() const { return buffer_.size() - consumed_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t consumed_ = 0;
  bool failed_ = false;
  std::string failure_;
};

}  // namespace cv::xpc::wire
