/*
 * Tests for DecodeCloudReply. Dictionary and array results must come back unchanged, service
 * errors must keep their code, message and data, and each malformed body in the table must give a
 * CNPTransportErrorDomain bad-reply error.
 */
#include "cloudlink/reply_decoding.h"

#include <gtest/gtest.h>

#include "cloudlink/cnp_error.h"

namespace {

TEST(ReplyDecoding, ResultsComeBackAsSent) {
  auto dictionary = DecodeCloudReply(R"({"result": {"device_id": "D1", "n": 3}})", nullptr);
  ASSERT_TRUE(dictionary);
  EXPECT_EQ(*dictionary, cv::Value::Dict({{"device_id", "D1"}, {"n", 3}}));
  auto array = DecodeCloudReply(R"({"result": [{"app_id": "a"}, 2]})", nullptr);
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, cv::Value::List({cv::Value::Dict({{"app_id", "a"}}), 2}));
}

TEST(ReplyDecoding, ServiceErrorsKeepCodeMessageAndData) {
  HVError error;
  EXPECT_FALSE(DecodeCloudReply(R"({"error": {"code": 32005, "message": "denied", "data": {"code": 1003}}})", &error));
  EXPECT_TRUE(error.is(CNPServiceErrorDomain, 32005));
  EXPECT_EQ(error.localizedDescription(), "denied");
  EXPECT_EQ(error.userInfo().at("data"), cv::Value::Dict({{"code", 1003}}));

  HVError bare;
  // Without a message or data, the error still gets a non-empty generated description and no
  // "data" entry.
  EXPECT_FALSE(DecodeCloudReply(R"({"error": {"code": 32004}})", &bare));
  EXPECT_TRUE(bare.is(CNPServiceErrorDomain, 32004));
  EXPECT_FALSE(bare.userInfo().contains("data"));
  EXPECT_FALSE(bare.localizedDescription().empty());
}

TEST(ReplyDecoding, MalformedRepliesAreBadReplyErrors) {
  // The bodies cover empty text, non-JSON, truncated JSON, a top-level array, an object with
  // neither key, scalar or null results, malformed error objects, a string or boolean code, and
  // stray leading bytes before an object.
  const char* bodies[] = {
      "",
      "hello",
      "{\"result\": ",
      "[1, 2]",
      "{}",
      R"({"result": "text"})",
      R"({"result": 5})",
      R"({"result": null})",
      R"({"error": "denied"})",
      R"({"error": {"message": "no code"}})",
      R"({"error": {"code": "32004"}})",
      R"({"error": {"code": true}})",
      "\xff\xfe{}",
  };
  for (const char* body : bodies) {
    HVError error;
    EXPECT_FALSE(DecodeCloudReply(body, &error)) << body;
    EXPECT_TRUE(error.is(CNPTransportErrorDomain, kCNPTransportErrorBadReply)) << body << " " << Describe(error);
  }
  // Hostile nesting is refused by the parser, not by the stack.
  std::string deep(100000, '[');
  HVError error;
  // The 100000 brackets are never closed, and the test only expects the decoder to come back with
  // a bad-reply error.
  EXPECT_FALSE(DecodeCloudReply("{\"result\": " + deep, &error));
  EXPECT_TRUE(error.is(CNPTransportErrorDomain, kCNPTransportErrorBadReply));
}

}  // namespace
