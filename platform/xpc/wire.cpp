/*
 * Turns the four message kinds into length-prefixed binary property lists and back. Encode builds
 * a dictionary with ToValue, serializes it, refuses bodies over kMaxMessageSize and puts a 4-byte
 * big-endian length in front. On the reading side, FrameDecoder collects raw bytes through append
 * and hands out whole bodies from next. Decode then parses one body and picks the message kind by
 * the exact set of keys in the dictionary. Once a FrameDecoder has failed it stays failed: append
 * drops further bytes and next returns nullopt.
 */
#include "platform/xpc/wire.h"

#include <cstring>

#include "platform/core/format.h"
#include "platform/serialization/property_list.h"

namespace cv::xpc::wire {

namespace {

// Builds the dictionary for one alternative of the variant, with the key names that Decode matches
// by exact key set; the ids are cast to int64_t to fit the Value integer, and ReadId reads them
// back.
Value ToValue(const Message& message) {
  struct Visitor {
    Value operator()(const Invocation& m) const {
      return Value::Dict({{std::string(key::kSelector), m.selector},
                          {std::string(key::kArguments), m.arguments},
                          {std::string(key::kReply), static_cast<int64_t>(m.replyId)}});
    }
    Value operator()(const Reply& m) const {
      return Value::Dict(
          {{std::string(key::kReplyTo), static_cast<int64_t>(m.replyTo)}, {std::string(key::kArguments), m.arguments}});
    }
    Value operator()(const Failure& m) const {
      return Value::Dict({{std::string(key::kReplyTo), static_cast<int64_t>(m.replyTo)},
                          {std::string(key::kError), Value::Dict({{std::string(key::kCode), m.code},
                                                                  {std::string(key::kDescription), m.description}})}});
    }
    // Control has only two enumerators, so anything other than Refused is written as
    // "invalidated".
    Value operator()(Control m) const {
      return Value::Dict(
          {{std::string(key::kControl), std::string(m == Control::Refused ? kControlRefused : kControlInvalidated)}});
    }
  };
  return std::visit(Visitor{}, message);
}

// Stores the reason only when the caller asked for one, and returns false so a caller can write
// `return Fail(...)`; Decode ignores the result and returns nullopt itself.
bool Fail(std::string* reason, std::string text) {
  if (reason) *reason = std::move(text);
  return false;
}

// A positive id that fits the 63 bits a property-list integer carries.
bool ReadId(const Value& dictionary, std::string_view name, bool allowZero, uint64_t& out, std::string* reason) {
  // A missing key and a non-integer value give the same reason.
  const Value* value = dictionary.find(name);
  if (!value || !value->isInteger()) return Fail(reason, Format("\"%@\" is not an integer", name));
  int64_t number = *value->integer();
  // Zero is allowed only for an invocation's "reply", where it means one-way; a reply or failure
  // must name a real request, so {"replyTo": 0} is refused as out of range.
  if (number < 0 || (number == 0 && !allowZero)) return Fail(reason, Format("\"%@\" is out of range", name));
  out = static_cast<uint64_t>(number);
  return true;
}

// The key must be present and hold an array; an empty array is accepted.
bool ReadArguments(const Value& dictionary, cv::Array& out, std::string* reason) {
  const Value* value = dictionary.find(key::kArguments);
  if (!value || !value->isArray()) return Fail(reason, "\"arguments\" is not an array");
  out = *value->array();
  return true;
}

}  // namespace

// A serialization failure passes the serializer's own error through, for example for a list that
// holds a null Value, which a property list cannot carry.
std::optional<Data> Encode(const Message& message, HVError* error) {
  HVError failure;
  auto body = plist::Serialize(ToValue(message), plist::Format::Binary, &failure);
  if (!body) {
    HVSetError(error, std::move(failure));
    return std::nullopt;
  }
  // The limit applies to the body alone, so a body of exactly kMaxMessageSize (4 << 20 = 4194304
  // bytes) is written, with a frame 4 bytes longer.
  if (body->size() > kMaxMessageSize) {
    HVSetError(error, HVError::WithDescription(
                          std::string(kHVPOSIXErrorDomain), EMSGSIZE,
                          Format("The message is %lu bytes; at most %u are carried.", body->size(), kMaxMessageSize)));
    return std::nullopt;
  }
  // The length goes most significant byte first; a 300-byte body (0x12C) gets the header 00 00 01
  // 2C.
  Data frame(kHeaderSize + body->size());
  const uint32_t length = static_cast<uint32_t>(body->size());
  frame[0] = static_cast<uint8_t>(length >> 24);
  frame[1] = static_cast<uint8_t>(length >> 16);
  frame[2] = static_cast<uint8_t>(length >> 8);
  frame[3] = static_cast<uint8_t>(length);
  std::memcpy(frame.data() + kHeaderSize, body->data(), body->size());
  return frame;
}

// The parser's error is dropped; the caller gets only a short reason text.
std::optional<Message> Decode(std::span<const uint8_t> body, std::string* reason) {
  HVError parseError;
  auto value = plist::Parse(body, &parseError);
  if (!value) {
    Fail(reason, "not a property list");
    return std::nullopt;
  }
  const cv::Dictionary* dictionary = value->dictionary();
  if (!dictionary) {
    Fail(reason, "not a dictionary");
    return std::nullopt;
  }
  // Equal sizes plus presence of each listed key mean the key sets are identical, because
  // dictionary keys are unique; a dictionary with both "arguments" and "error", or with any extra
  // key, matches no kind.
  auto hasOnly = [&](std::initializer_list<std::string_view> keys) {
    if (dictionary->size() != keys.size()) return false;
    for (std::string_view name : keys) {
      if (!dictionary->contains(name)) return false;
    }
    return true;
  };

  if (hasOnly({key::kSelector, key::kArguments, key::kReply})) {
    Invocation invocation;
    // hasOnly has already confirmed the key is present, so find does not return null here.
    const Value* selector = value->find(key::kSelector);
    // A selector must be a non-empty string of at most kMaxSelectorLength (1024) bytes.
    if (!selector->isString() || selector->string()->empty() || selector->string()->size() > kMaxSelectorLength) {
      Fail(reason, "\"selector\" is not a selector name");
      return std::nullopt;
    }
    invocation.selector = *selector->string();
    // The arguments are checked before the reply id, so when both are wrong the reason names the
    // arguments.
    if (!ReadArguments(*value, invocation.arguments, reason) ||
        !ReadId(*value, key::kReply, true, invocation.replyId, reason)) {
      return std::nullopt;
    }
    return invocation;
  }
  if (hasOnly({key::kReplyTo, key::kArguments})) {
    Reply reply;
    if (!ReadId(*value, key::kReplyTo, false, reply.replyTo, reason) ||
        !ReadArguments(*value, reply.arguments, reason)) {
      return std::nullopt;
    }
    return reply;
  }
  if (hasOnly({key::kReplyTo, key::kError})) {
    Failure failure;
    if (!ReadId(*value, key::kReplyTo, false, failure.replyTo, reason)) return std::nullopt;
    const Value* error = value->find(key::kError);
    const Value* code = error->find(key::kCode);
    const Value* description = error->find(key::kDescription);
    // The error must be a dictionary with exactly two entries, an integer "code" and a string
    // "description"; the size check rules out extra keys.
    if (!error->isDictionary() || error->size() != 2 || !code || !code->isInteger() || !description ||
        !description->isString()) {
      Fail(reason, "\"error\" is not an error description");
      return std::nullopt;
    }
    failure.code = *code->integer();
    failure.description = *description->string();
    return failure;
  }
  if (hasOnly({key::kControl})) {
    // The control value may be something other than a string, in which case string() gives no
    // pointer and the checks below fall through to "unknown control message".
    const std::string* control = value->find(key::kControl)->string();
    if (control && *control == kControlRefused) return Control::Refused;
    if (control && *control == kControlInvalidated) return Control::Invalidated;
    Fail(reason, "unknown control message");
    return std::nullopt;
  }
  Fail(reason, "not a message of the protocol");
  return std::nullopt;
}

// After a failure, bytes are discarded so the buffer no longer grows.
void FrameDecoder::append(const uint8_t* bytes, size_t count) {
  if (failed_ || count == 0) return;
  // Drop what was consumed before growing, so the buffer holds at most one message and a read.
  if (consumed_ > 0 && consumed_ >= buffer_.size() / 2) {
    // Erasing only when the consumed prefix is at least half the buffer spreads the cost of moving
    // bytes; with 100 bytes held and 60 consumed the 60 are dropped, with 40 consumed they stay.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes, bytes + count);
}

// A bad header is detected from its 4 bytes alone, before any of the body arrives.
std::optional<std::vector<uint8_t>> FrameDecoder::next() {
  if (failed_ || buffered() < kHeaderSize) return std::nullopt;
  // The header of the next message starts right after the bytes already handed out.
  const uint8_t* header = buffer_.data() + consumed_;
  const uint32_t length =
      (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  // On a bad length the buffer is cleared as well as marked failed, so buffered() reports 0 and
  // every later call returns nullopt.
  if (length == 0 || length > kMaxMessageSize) {
    failed_ = true;
    failure_ = length == 0 ? "an empty message" : Format("a message of %u bytes (at most %u)", length, kMaxMessageSize);
    buffer_.clear();
    consumed_ = 0;
    return std::nullopt;
  }
  // With a partial body nothing is consumed, so the next call reads the same header again once
  // more bytes have arrived.
  if (buffered() < kHeaderSize + length) return std::nullopt;
  const uint8_t* body = header + kHeaderSize;
  std::vector<uint8_t> message(body, body + length);
  // A 10-byte body advances consumed_ by 14, header included.
  consumed_ += kHeaderSize + length;
  // When everything has been handed out the buffer is emptied and the offset reset, so the next
  // append starts from a clean buffer.
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  return message;
}

}  // namespace cv::xpc::wire
