/*
 * Tests the typed argument layer and exported objects: values survive an encode and decode round
 * trip, mismatched values are refused, method declarations produce the expected signatures and
 * protocol matches, and an exported handler receives decoded arguments and answers at most once
 * through a recording sink.
 */
#include "platform/xpc/method.h"

#include <gtest/gtest.h>

#include "platform/xpc/exported_object.h"
#include "platform/xpc/protocol.h"

namespace cv::xpc {
namespace {

// nullopt when either step fails, so comparing the result against the input also fails for a
// refused value.
template <class T>
std::optional<T> Trip(const T& value) {
  Value encoded;
  if (!ArgumentCodec<T>::Encode(value, encoded)) return std::nullopt;
  T decoded{};
  if (!ArgumentCodec<T>::Decode(encoded, decoded)) return std::nullopt;
  return decoded;
}

template <class T>
bool Decodes(const Value& value) {
  T out{};
  return ArgumentCodec<T>::Decode(value, out);
}

TEST(XPCArguments, ValuesKeepTheirTypes) {
  EXPECT_EQ(Trip(true), true);
  EXPECT_EQ(Trip<int64_t>(-5), -5);
  EXPECT_EQ(Trip<uint32_t>(4000000000u), 4000000000u);
  EXPECT_EQ(Trip(2.5), 2.5);
  EXPECT_EQ(Trip(std::string("text")), "text");
  EXPECT_EQ(Trip(Dictionary{{"token", Value("t")}}), (Dictionary{{"token", Value("t")}}));
  // A nil optional round-trips to an engaged result holding an empty optional, which the two
  // checks below tell apart.
  auto nil = Trip(std::optional<Dictionary>());
  ASSERT_TRUE(nil);
  EXPECT_FALSE(*nil);
  auto present = Trip(std::optional<std::string>("x"));
  ASSERT_TRUE(present && *present);
  EXPECT_EQ(**present, "x");

  HVError inner = HVError::WithDescription("inner.domain", 3, "inner");
  HVError outer("com.corvane.keychain.error", -25300, {{"Keychain", Value("/k")}});
  outer.setUnderlyingError(inner);
  auto error = Trip(outer);
  ASSERT_TRUE(error);
  EXPECT_EQ(Describe(*error), Describe(outer));
}

TEST(XPCArguments, MismatchesAreRefused) {
  EXPECT_FALSE(Decodes<bool>(Value(1)));
  // 300 does not fit in int8_t, so it is refused rather than truncated.
  EXPECT_FALSE(Decodes<int8_t>(Value(300)));
  EXPECT_FALSE(Decodes<uint32_t>(Value(-1)));
  EXPECT_FALSE(Decodes<int64_t>(Value(1.5)));
  // Unlike the integer cases, an integer is accepted where a double is expected.
  EXPECT_TRUE(Decodes<double>(Value(2)));
  EXPECT_FALSE(Decodes<std::string>(Value(Data{1})));
  EXPECT_FALSE(Decodes<std::optional<std::string>>(Value("bare")));
  EXPECT_FALSE(Decodes<std::optional<std::string>>(Value::List({"a", "b"})));
  EXPECT_FALSE(Decodes<HVError>(Value::Dict({{"domain", "d"}, {"code", 1}})));
  Value encoded;
  // Encoding can fail too: a default Value and UINT64_MAX are both refused.
  EXPECT_FALSE(ArgumentCodec<Value>::Encode(Value(), encoded));
  EXPECT_FALSE(ArgumentCodec<uint64_t>::Encode(UINT64_MAX, encoded));
}

TEST(XPCMethods, SignaturesDescribeArgumentsAndReplies) {
  const Method<std::optional<Dictionary>, Reply<bool, std::optional<HVError>>> set{"setCredentials:reply:"};
  // "?m" is the optional dictionary argument; "->(b?E)" is the reply of a bool and an optional
  // error.
  EXPECT_EQ(set.description().signature, "?m->(b?E)");
  EXPECT_TRUE(set.description().hasReply);
  const Method<std::string, std::string, double> progress{"progressForModule:name:percentage:"};
  EXPECT_EQ(progress.description().signature, "ssd");
  EXPECT_FALSE(progress.description().hasReply);

  const Protocol protocol("P", {set, progress});
  EXPECT_TRUE(protocol.contains(set));
  // Same selector with a different signature is not contained, since the whole description is
  // compared.
  EXPECT_FALSE(protocol.contains(Method<std::string, Reply<bool>>{"setCredentials:reply:"}));
  EXPECT_EQ(protocol.find("nothing:"), nullptr);
}

// Records what a reply block sends back.
struct RecordingSink : detail::ReplySink {
  std::vector<Array> replies;
  std::vector<std::string> refusals;
  void reply(Array arguments) override { replies.push_back(std::move(arguments)); }
  void refuse(std::string reason) override { refusals.push_back(std::move(reason)); }
};

TEST(XPCExportedObject, HandlersGetTypedArgumentsAndOneReply) {
  const Method<std::string, int64_t, Reply<std::string>> repeat{"repeat:times:reply:"};
  std::function<void(std::string)> kept;
  ExportedObject object;
  object.implement(repeat, [&](std::string text, int64_t times, std::function<void(std::string)> reply) {
    std::string out;
    for (int64_t i = 0; i < times; ++i) out += text;
    reply(out);
    // The guard has already let the first reply through, so this one never reaches the sink.
    reply("again");  // ignored: a reply block answers once
    kept = reply;
  });
  const ExportedObject::Entry* entry = object.find(repeat.selector());
  ASSERT_NE(entry, nullptr);

  auto sink = std::make_shared<RecordingSink>();
  EXPECT_TRUE(entry->invoke({Value("ab"), Value(3)}, sink));
  // Releasing the last copy destroys the guard; the reply was already sent, so no refusal is
  // recorded, as checked below.
  kept = nullptr;
  ASSERT_EQ(sink->replies.size(), 1u);
  EXPECT_EQ(sink->replies[0], Array{Value("ababab")});
  EXPECT_TRUE(sink->refusals.empty());

  auto refused = std::make_shared<RecordingSink>();
  // Swapped types and a missing argument both fail decoding, so invoke returns false before any
  // reply block exists and the sink sees nothing.
  EXPECT_FALSE(entry->invoke({Value(3), Value("ab")}, refused));
  EXPECT_FALSE(entry->invoke({Value("ab")}, refused));
  EXPECT_TRUE(refused->replies.empty());
}

TEST(XPCExportedObject, AReplyBlockReleasedUncalledTellsTheCaller) {
  const Method<Reply<bool>> ask{"askWithReply:"};
  ExportedObject object;
  // The handler drops its reply block uncalled, so destroying the guard sends one refusal instead.
  object.implement(ask, [](std::function<void(bool)>) {});
  auto sink = std::make_shared<RecordingSink>();
  EXPECT_TRUE(object.find(ask.selector())->invoke({}, sink));
  EXPECT_TRUE(sink->replies.empty());
  ASSERT_EQ(sink->refusals.size(), 1u);
}

}  // namespace
}  // namespace cv::xpc
