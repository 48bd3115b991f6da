// Hostile and broken input: every bad body gets an error reply and the cloud keeps serving.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <future>
#include <vector>

#include "cloudsim/test_client.h"

namespace cloudsim::testing {
namespace {

// expectStillServing sends a connect/login connect call with an empty message. Getting
// kUnknownLoginToken back shows the body was parsed and reached the cloud, so the server is still
// up and dispatching.
class RobustnessTest : public CloudTest {
 protected:
  void expectStillServing() {
    HTTPReply reply = wire().postJSON("/cnp/v1/request", cv::Value::Dict({{"service", "connect/login"},
                                                                         {"method", "connect"},
                                                                         {"message", cv::Dictionary{}}}));
    ASSERT_TRUE(reply.transportOK) << reply.transportError;
    EXPECT_EQ(ErrorCodeOf(reply.json.value_or(cv::Value())), kUnknownLoginToken);
  }
};

// Nested(2) is "[[]]". At a depth of 100000 the body must be refused with 400 like any other
// unparsable body.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// All four CNP paths share one handler, so each must answer each bad body with the listed status
// and a JSON error. That is 400 for unparsable or non-object JSON, 413 for a body over the 16 MiB
// request limit and 415 for a multipart form.
TEST_F(RobustnessTest, BadBodiesGetErrorsOnEveryCloudEndpoint) {
  struct Case {
    std::string name, body, contentType;
    int status;
  };
  // The "huge" case is 16 MiB of padding plus the JSON around it, just over the 16 MiB request
  // limit.
  std::vector<Case> cases = {
      {"not JSON", "{service: ping", "application/json", 400},
      {"empty", "", "application/json", 400},
      {"an array", "[1, 2]", "application/json", 400},
      {"a string", "\"text\"", "application/json", 400},
      {"invalid UTF-8", "{\"service\": \"\xff\xfe\"}", "application/json", 400},
      {"deep nesting", "{\"message\": " + Nested(100000) + "}", "application/json", 400},
      {"huge", "{\"pad\": \"" + std::string((16u << 20), 'x') + "\"}", "application/json", 413},
      {"multipart", "--b\r\n\r\n--b--", "multipart/form-data; boundary=b", 415},
  };
  for (const char* endpoint : {"/cnp/v1/request", "/cnp/v1/commands", "/cnp/v1/commands/complete", "/cnp/v1/push"}) {
    for (const auto& c : cases) {
      HTTPReply reply = wire().post(endpoint, c.body, c.contentType);
      ASSERT_TRUE(reply.transportOK) << endpoint << " " << c.name << ": " << reply.transportError;
      EXPECT_EQ(reply.status, c.status) << endpoint << " " << c.name;
      // Errors must come back as JSON with an "error" key; on failure the first 80 bytes of the
      // body are shown.
      EXPECT_TRUE(reply.json && reply.json->find("error")) << endpoint << " " << c.name << ": " << reply.body.substr(0, 80);
    }
  }
  expectStillServing();
  // Bodies that never parsed are recorded too, cut short.
  cv::Array recorded = cloud().requests();
  ASSERT_FALSE(recorded.empty());
  EXPECT_TRUE(recorded.front().find("error"));
}

// Well-formed JSON with fields of the wrong type gets HTTP 200 and a JSON error code. A non-string
// service or destination on the request endpoint gets kInvalidRequest, and a source naming no
// known device gets kInvalidCredentials. A command id or cursor of the wrong type (object, list,
// boolean) gets kInvalidParams.
TEST_F(RobustnessTest, WrongTypesInsideWellFormedBodiesAreRefused) {
  Enrolment device = enrol("types@example.com");
  struct Case {
    std::string endpoint;
    cv::Value body;
    int64_t code;
  };
  // The last case expects no error code: on the push endpoint a negative cursor, a mistyped
  // destination and a zero poll_seconds are all accepted.
  std::vector<Case> cases = {
      {"/cnp/v1/request", cv::Value::Dict({{"service", cv::Value::List({})}, {"method", "ping"}}), kInvalidRequest},
      {"/cnp/v1/request", cv::Value::Dict({{"service", "connect/ping"}, {"method", "ping"}, {"destination", 3}}),
       kInvalidRequest},
      {"/cnp/v1/request",
       cv::Value::Dict({{"service", "connect/ping"}, {"method", "ping"}, {"source", cv::Value::Dict({{"user_id", 1}})}}),
       kInvalidCredentials},
      {"/cnp/v1/commands", cv::Value::Dict({{"source", "me"}}), kInvalidCredentials},
      {"/cnp/v1/commands/complete", cv::Value::Dict({{"source", device.source}, {"command_id", cv::Dictionary{}}}),
       kInvalidParams},
      {"/cnp/v1/push", cv::Value::Dict({{"source", device.source}, {"cursor", cv::Value::List({})}}), kInvalidParams},
      {"/cnp/v1/push", cv::Value::Dict({{"source", device.source}, {"cursor", true}}), kInvalidParams},
      {"/cnp/v1/push",
       cv::Value::Dict({{"source", device.source}, {"destination", cv::Value::Dict({{"device_id", 5}})}, {"cursor", -4},
                        {"poll_seconds", 0}}),
       0},
  };
  for (const auto& c : cases) {
    HTTPReply reply = wire().postJSON(c.endpoint, c.body);
    ASSERT_TRUE(reply.transportOK) << c.endpoint << " " << Describe(c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(ErrorCodeOf(reply.json.value_or(cv::Value())), c.code) << c.endpoint << " " << Describe(c.body);
  }
  expectStillServing();
}

// Builds a gzip stream (window bits 31 select the gzip wrapper) of 24 MiB of '0' characters. It
// compresses to a small body but inflates past the 16 MiB limit, so each endpoint must stop and
// answer 413.
TEST_F(RobustnessTest, CompressionBombsAndBrokenStreamsAreCutOff) {
  std::string zeros(24u << 20, '0');
  z_stream stream{};
  ASSERT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives room for the whole output, so a single Z_FINISH call finishes the stream.
  std::string bomb(deflateBound(&stream, zeros.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(zeros.data());
  stream.avail_in = static_cast<uInt>(zeros.size());
  stream.next_out = reinterpret_cast<Bytef*>(bomb.data());
  stream.avail_out = static_cast<uInt>(bomb.size());
  ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // Keeps only the compressed bytes actually written.
  bomb.resize(stream.total_out);
  deflateEnd(&stream);

  for (const char* endpoint : {"/v2/track", "/karma/input", "/cnp/v1/request"}) {
    HTTPReply reply = wire().post(endpoint, bomb, "application/json", {{"Content-Encoding", "gzip"}});
    ASSERT_TRUE(reply.transportOK) << endpoint << ": " << reply.transportError;
    EXPECT_EQ(reply.status, 413) << endpoint;
  }
  // A content encoding the server does not handle must be refused with some 4xx or 5xx status.
  HTTPReply unknownEncoding = wire().post("/karma/input", "{}", "application/json", {{"Content-Encoding", "zstd"}});
  ASSERT_TRUE(unknownEncoding.transportOK);
  EXPECT_GE(unknownEncoding.status, 400);
  expectStillServing();
}

// Each payload goes out on a bare TCP connection that is closed at once. The server must survive
// every one and keep answering.
TEST_F(RobustnessTest, GarbageOnTheSocketDoesNotHurtTheServer) {
  for (const std::string& garbage : {std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), std::string(4096, '\x16'),
                                    std::string("\x16\x03\x01\x00\x05hello", 10)}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(cloud().port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // MSG_NOSIGNAL keeps a connection the server has already closed from raising SIGPIPE in the
    // test process.
    EXPECT_GT(::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL), 0);
    ::close(fd);
  }
  expectStillServing();
}

// Four threads each send ten report_app_state calls, so all 40 must be answered and recorded. Each
// thread reports a single app id, so the device ends with four app_states entries however the
// calls interleave.
TEST_F(RobustnessTest, ConcurrentClientsAreAllAnswered) {
  Enrolment device = enrol("busy@example.com");
  std::vector<std::future<int>> workers;
  for (int worker = 0; worker < 4; ++worker) {
    workers.push_back(std::async(std::launch::async, [&, worker] {
      WireClient client(cloud().port(), cloud().caFile());
      int answered = 0;
      for (int i = 0; i < 10; ++i) {
        cv::Value reply = client.request("connect/app_mgmt", "report_app_state", device.source,
                                         cv::Value::Dict({{"app_id", "com.app" + std::to_string(worker)},
                                                          {"state", i % 2}}));
        if (ResultOf(reply).isDictionary()) ++answered;
      }
      return answered;
    }));
  }
  int total = 0;
  for (auto& worker : workers) total += worker.get();
  EXPECT_EQ(total, 40);
  EXPECT_EQ(cloud().requests("connect/app_mgmt", "report_app_state").size(), 40u);
  EXPECT_EQ(cloud().devices().at(0).find("app_states")->size(), 4u);
}

}  // namespace
}  // namespace cloudsim::testing
