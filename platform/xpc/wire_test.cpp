/*
 * Checks the wire format through the same steps a connection takes: each message kind survives
 * Encode, FrameDecoder and Decode; a table of malformed bodies goes straight to Decode; a byte
 * stream is fed one byte at a time; bad header lengths must fail before any body; and Encode must
 * refuse oversized and unserializable messages.
 */
#include "platform/xpc/wire.h"

#include <gtest/gtest.h>

#include "platform/serialization/property_list.h"

namespace cv::xpc::wire {
namespace {

// Produces a bare body with no length header, since Decode takes the body alone; a serialization
// failure is recorded as a test failure and yields empty Data.
Data Body(const Value& value) {
  auto bytes = plist::Serialize(value, plist::Format::Binary);
  EXPECT_TRUE(bytes);
  return bytes.value_or(Data{});
}

// Returns nullopt if any of the three steps fails, so the caller's ASSERT_TRUE catches a failure
// at any stage.
std::optional<Message> RoundTrip(const Message& message) {
  auto frame = Encode(message);
  if (!frame) return std::nullopt;
  FrameDecoder decoder;
  decoder.append(frame->data(), frame->size());
  auto body = decoder.next();
  if (!body) return std::nullopt;
  return Decode(*body);
}

TEST(XPCWire, EveryMessageKindSurvivesTheTrip) {
  auto invocation = RoundTrip(Invocation{"echo:reply:", {Value("hi"), Value(3)}, 7});
  ASSERT_TRUE(invocation);
  auto& call = std::get<Invocation>(*invocation);
  EXPECT_EQ(call.selector, "echo:reply:");
  EXPECT_EQ(call.arguments, (Array{Value("hi"), Value(3)}));
  EXPECT_EQ(call.replyId, 7u);

  auto reply = RoundTrip(Reply{7, {Value(true)}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<Reply>(*reply).replyTo, 7u);
  EXPECT_EQ(std::get<Reply>(*reply).arguments, Array{Value(true)});

  auto failure = RoundTrip(Failure{9, 4101, "unrecognized selector x:"});
  ASSERT_TRUE(failure);
  EXPECT_EQ(std::get<Failure>(*failure).replyTo, 9u);
  EXPECT_EQ(std::get<Failure>(*failure).code, 4101);
  EXPECT_EQ(std::get<Failure>(*failure).description, "unrecognized selector x:");

  // Both control values must come back as themselves, not only as some control message.
  for (Control control : {Control::Refused, Control::Invalidated}) {
    auto decoded = RoundTrip(control);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<Control>(*decoded), control);
  }
}

// Each case fixes a single field of an otherwise valid message, so the failure can only come from
// that field; besides failing, Decode must fill in a reason.
TEST(XPCWire, MalformedBodiesAreRefused) {
  const Value arguments = Value::List({});
  const struct {
    const char* name;
    Data body;
  } cases[] = {
      {"not a property list", Data{'g', 'a', 'r', 'b', 'a', 'g', 'e'}},
      {"an array", Body(Value::List({1, 2}))},
      {"an empty dictionary", Body(Value::Dict())},
      {"reply id as text", Body(Value::Dict({{"selector", "a:"}, {"arguments", arguments}, {"reply", "1"}}))},
      {"negative reply id", Body(Value::Dict({{"selector", "a:"}, {"arguments", arguments}, {"reply", -1}}))},
      {"empty selector", Body(Value::Dict({{"selector", ""}, {"arguments", arguments}, {"reply", 0}}))},
      {"selector not text", Body(Value::Dict({{"selector", 5}, {"arguments", arguments}, {"reply", 0}}))},
      {"arguments not an array", Body(Value::Dict({{"selector", "a:"}, {"arguments", "x"}, {"reply", 0}}))},
      {"an extra key", Body(Value::Dict({{"selector", "a:"}, {"arguments", arguments}, {"reply", 0}, {"x", 1}}))},
      {"reply to id 0", Body(Value::Dict({{"replyTo", 0}, {"arguments", arguments}}))},
      {"error without description", Body(Value::Dict({{"replyTo", 1}, {"error", Value::Dict({{"code", 1}})}}))},
      {"error not a dictionary", Body(Value::Dict({{"replyTo", 1}, {"error", "no"}}))},
      {"unknown control", Body(Value::Dict({{"control", "reboot"}}))},
      {"selector too long",
       Body(Value::Dict(
           {{"selector", std::string(kMaxSelectorLength + 1, 'a')}, {"arguments", arguments}, {"reply", 0}}))},
  };
  // The case name goes into the failure message so a failing row can be told apart.
  for (const auto& example : cases) {
    std::string reason;
    EXPECT_FALSE(Decode(example.body, &reason)) << example.name;
    EXPECT_FALSE(reason.empty()) << example.name;
  }
}

// Three frames are concatenated and fed one byte at a time, so each header and body is split at
// every possible point.
TEST(XPCWire, FramesSplitAnywhereAreReassembled) {
  Data stream;
  for (int64_t i = 0; i < 3; ++i) {
    auto frame = Encode(Invocation{"note:", {Value(i)}, 0});
    ASSERT_TRUE(frame);
    stream.insert(stream.end(), frame->begin(), frame->end());
  }
  FrameDecoder decoder;
  std::vector<int64_t> seen;
  for (uint8_t byte : stream) {
    decoder.append(&byte, 1);
    // A while loop drains every body that the latest byte completed.
    while (auto body = decoder.next()) {
      auto message = Decode(*body);
      ASSERT_TRUE(message);
      seen.push_back(std::get<Invocation>(*message).arguments.at(0).integerValue());
    }
  }
  // The arguments 0, 1, 2 must come out in order, and nothing may be left buffered or flagged as
  // failed.
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(decoder.buffered(), 0u);
  EXPECT_FALSE(decoder.failed());
}

TEST(XPCWire, BadLengthsFailOnTheHeaderAlone) {
  // Zero, one past the limit, and the largest 32-bit value are each refused after only the 4
  // header bytes, and the buffer is emptied.
  for (uint32_t length : {0u, kMaxMessageSize + 1, 0xFFFFFFFFu}) {
    FrameDecoder decoder;
    const uint8_t header[] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                              static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    decoder.append(header, sizeof header);
    EXPECT_FALSE(decoder.next()) << length;
    EXPECT_TRUE(decoder.failed()) << length;
    EXPECT_EQ(decoder.buffered(), 0u) << length;
  }
}

TEST(XPCWire, OversizedAndNullMessagesAreNotWritten) {
  HVError error;
  // A data argument of exactly kMaxMessageSize bytes makes the body larger than the limit once the
  // dictionary and property-list framing are added, so Encode reports EMSGSIZE.
  EXPECT_FALSE(Encode(Invocation{"put:", {Value(Data(kMaxMessageSize, 0))}, 0}, &error));
  EXPECT_EQ(error.code(), EMSGSIZE);
  // A null Value inside a list cannot be written as a property list; no error pointer is passed,
  // so only the nullopt is checked.
  EXPECT_FALSE(Encode(Invocation{"put:", {Value::List({Value()})}, 0}));
}

}  // namespace
}  // namespace cv::xpc::wire
