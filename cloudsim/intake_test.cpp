// Telemetry, crash uploads, session tracking and static files, sent as the agent's components
// send them.
#include <gtest/gtest.h>
#include <zlib.h>

#include "cloudsim/multipart.h"
#include "cloudsim/test_client.h"
#include "platform/fs/files.h"
#include "platform/serialization/json.h"

namespace cloudsim::testing {
namespace {

class IntakeTest : public CloudTest {};

// Gzip sets windowBits to 31, which is 15 plus 16. That makes zlib write a gzip header and trailer
// instead of a zlib wrapper, as the Content-Encoding: gzip request below needs. Because the whole
// input is compressed by one deflate call with Z_FINISH, the output buffer must be large enough
// from the start.
std::string Gzip(std::string_view text) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case compressed size for this stream. The extra 64 bytes are
  // headroom, so the single Z_FINISH call can reach Z_STREAM_END in one pass.
  std::string out(deflateBound(&stream, text.size()) + 64, '\0');
  // zlib's next_in is a non-const pointer, so the const of the input is cast away. Only avail_in
  // bytes are read from it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // total_out counts the bytes actually written, so the buffer is trimmed to the real gzip stream.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// One part, byte for byte as the crash reporter writes it.
std::string Part(const std::string& key, const std::string& value, const std::string& contentType = "text",
                 const std::string& filename = {}) {
  // The delimiter line is "--" plus the boundary "----FOO". The disposition line keeps its
  // trailing "; " even without a filename. For example, Part("k", "v") gives
  // "------FOO\r\nContent-Disposition: form-data; name=\"k\"; \r\nContent-Type:
  // text\r\n\r\nv\r\n".
  std::string part = "------FOO\r\nContent-Disposition: form-data; name=\"" + key + "\"; ";
  if (!filename.empty()) part += "filename=\"" + filename + "\"";
  part += "\r\nContent-Type: " + contentType + "\r\n";
  // Only file parts carry a transfer-encoding header, so the xml part differs from the three plain
  // text parts.
  if (!filename.empty()) part += "Content-Transfer-Encoding: binary\r\n";
  return part + "\r\n" + value + "\r\n";
}

// One crash with a nested uuids list and a CDATA log. The upload test expects uuids to come back
// as a list of two strings and the log to come back without its CDATA wrapper.
const char* kCrashXML =
    "<crashes><crash><applicationname>Agent</applicationname><bundleidentifier>com.corvane.agent</bundleidentifier>"
    "<systemversion>10.15.7</systemversion><senderversion>1.3.0.25</senderversion><version>1.3.0.25</version>"
    "<uuid>6F1B2C3D-0000-4000-8000-000000000001</uuid><platform>MacBookPro16,1</platform>"
    "<installstring>HW-UUID</installstring><userid>HW-UUID</userid><uuids><uuid>AAAA</uuid><uuid>BBBB</uuid></uuids>"
    "<description><![CDATA[]]></description><log><![CDATA[Process: cvagentd [42]\nCrashed Thread: 0]]></log>"
    "</crash></crashes>";

// Three text parts come first, then the xml as a file part. The closing delimiter is the boundary
// with "--" on both sides. Passing other xml text lets the refusal test reuse the same envelope.
std::string CrashBody(const std::string& xml = kCrashXML) {
  return Part("sdk", "HockeySDK") + Part("sdk_version", "5.1.0") + Part("feedbackEnabled", "no") +
         Part("xml", xml, "text/xml", "crash.xml") + "\r\n------FOO--\r\n";
}

// The batch is posted the way the agent sends it: one addJsonEvent call whose params.data holds
// the events. The reply echoes the call id and counts both events in "total".
TEST_F(IntakeTest, TelemetryBatchesAreCountedAndRecordedWithTheirHeaders) {
  cv::Value events = cv::Value::List({cv::Value::Dict({{"event_name", "hv_product_keep_alive"}, {"event_time", 1000}}),
                                      cv::Value::Dict({{"event_name", "m_app_downloaded"}, {"event_version", "3.0"}})});
  cv::Value body = cv::Value::Dict(
      {{"method", "addJsonEvent"}, {"id", 1}, {"params", cv::Value::Dict({{"data", events}})}});
  HTTPReply reply = wire().post("/karma/input", *cv::json::Serialize(body, cv::json::Style::Pretty), "application/json",
                                {{"user-agent", "com.corvane.agent"},
                                 {"X-Velora-ClientId", "7b1e4c2a-9d3f-4e8b-a6c5-1f2e3d4c5b6a"},
                                 {"x-api-key", "c4a9e1f7-3b2d-4c6e-8f0a-9d8e7c6b5a41"}});
  ASSERT_TRUE(reply.transportOK) << reply.transportError;
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json, cv::Value::Dict({{"id", 1}, {"result", cv::Value::Dict({{"total", 2}})}}));

  // Filtering the recordings by event name keeps only the second event. The header dictionary of
  // the first recorded batch is then checked.
  cv::Value recorded = *cloud().call("telemetry", cv::Value::Dict({{"name", "m_app_downloaded"}}));
  EXPECT_EQ(*recorded.find("events"), cv::Value::List({events.array()->at(1)}));
  const cv::Value& headers = *recorded.find("batches")->array()->at(0).find("headers");
  // Headers are read back under lower-case names, although the client id header was sent in mixed
  // case.
  EXPECT_EQ(*headers.find("x-api-key"), cv::Value("c4a9e1f7-3b2d-4c6e-8f0a-9d8e7c6b5a41"));
  EXPECT_EQ(*headers.find("x-velora-clientid"), cv::Value("7b1e4c2a-9d3f-4e8b-a6c5-1f2e3d4c5b6a"));
  EXPECT_EQ(*headers.find("user-agent"), cv::Value("com.corvane.agent"));

  // Each body breaks one rule: a wrong method, no params, a data item that is not an object, text
  // that is not JSON, or a JSON array instead of an object. Every one must give 400 with an
  // "error" member.
  for (const char* bad : {R"({"method": "other", "params": {"data": []}})", R"({"method": "addJsonEvent"})",
                          R"({"method": "addJsonEvent", "params": {"data": [1]}})", "not json", "[]"}) {
    HTTPReply refused = wire().post("/karma/input", bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_TRUE(refused.json && refused.json->find("error")) << bad;
  }
}

TEST_F(IntakeTest, CrashUploadsAreAcceptedAndRecordedPartByPart) {
  // The app id is part of the path, and the boundary travels in the Content-Type parameter. A
  // successful upload answers 201 with a non-empty body.
  HTTPReply reply = wire().post("/api/2/apps/5f0c9e2b7a4d61e8c3b09a7f2d4e6c1b/crashes", CrashBody(),
                                "multipart/form-data; boundary=----FOO",
                                {{"User-Agent", "HockeySDK"}, {"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(reply.transportOK) << reply.transportError;
  EXPECT_EQ(reply.status, 201) << reply.body;
  EXPECT_FALSE(reply.body.empty());

  // The query is filtered by app id. The record keeps all four parts in the order sent, the fields
  // parsed from the xml, and the request headers.
  cv::Value crashes = *cloud().call("crashes", cv::Value::Dict({{"app_id", "5f0c9e2b7a4d61e8c3b09a7f2d4e6c1b"}}));
  ASSERT_EQ(crashes.find("crashes")->size(), 1u);
  const cv::Value& crash = crashes.find("crashes")->array()->at(0);
  const cv::Array& parts = *crash.find("parts")->array();
  ASSERT_EQ(parts.size(), 4u);
  // size 9 is the byte count of the sdk value alone. The CRLF before the next delimiter is not
  // counted. A part without a filename records an empty string.
  EXPECT_EQ(parts[0], cv::Value::Dict({{"name", "sdk"}, {"filename", ""}, {"content_type", "text"}, {"size", 9},
                                       {"content", "HockeySDK"}}));
  EXPECT_EQ(*parts[3].find("filename"), cv::Value("crash.xml"));
  EXPECT_EQ(*parts[3].find("content_type"), cv::Value("text/xml"));
  const cv::Value& fields = *crash.find("crash");
  EXPECT_EQ(*fields.find("applicationname"), cv::Value("Agent"));
  // The nested uuid elements flatten to a plain list, and the CDATA section yields its text with
  // the newline intact.
  EXPECT_EQ(*fields.find("uuids"), cv::Value::List({"AAAA", "BBBB"}));
  EXPECT_EQ(*fields.find("log"), cv::Value("Process: cvagentd [42]\nCrashed Thread: 0"));
  EXPECT_EQ(*crash.find("headers")->find("content-type"), cv::Value("multipart/form-data; boundary=----FOO"));
  EXPECT_EQ(*crash.find("headers")->find("user-agent"), cv::Value("HockeySDK"));
}

TEST_F(IntakeTest, MalformedCrashUploadsAreRefused) {
  struct Case {
    std::string path, body, contentType;
  };
  const std::string good = "/api/2/apps/5f0c9e2b7a4d61e8c3b09a7f2d4e6c1b/crashes";
  // Each case must be refused with 400. The cases are: no xml part, an xml root that is not
  // crashes, truncated xml, multipart without a boundary parameter, a non-multipart type, a part
  // whose headers never end, and an app id containing a space.
  std::vector<Case> cases = {
      {good, Part("sdk", "HockeySDK") + "\r\n------FOO--\r\n", "multipart/form-data; boundary=----FOO"},
      {good, CrashBody("<not-crashes/>"), "multipart/form-data; boundary=----FOO"},
      {good, CrashBody("<crashes><crash>"), "multipart/form-data; boundary=----FOO"},
      {good, CrashBody(), "multipart/form-data"},
      {good, CrashBody(), "application/json"},
      {good, "------FOO\r\nno headers end", "multipart/form-data; boundary=----FOO"},
      {"/api/2/apps/bad%20id/crashes", CrashBody(), "multipart/form-data; boundary=----FOO"},
  };
  for (const auto& c : cases) {
    HTTPReply reply = wire().post(c.path, c.body, c.contentType);
    EXPECT_EQ(reply.status, 400) << c.body.substr(0, 60) << " / " << c.contentType;
  }
  // A count of zero shows that none of the refused uploads was recorded.
  EXPECT_EQ(cloud().call("crashes")->find("crashes")->size(), 0u);
}

TEST_F(IntakeTest, MultipartParsingKeepsQuotedParametersAndBinaryContent) {
  std::string problem;
  // The length argument keeps the embedded NUL. A plain C-string literal would stop at it, and the
  // content must survive NUL and CRLF bytes unchanged.
  std::string binary("a\0b\r\nc", 6);
  // Text before the first delimiter is skipped, and the lower-case header name is still accepted.
  // The quoted filename contains a semicolon, so parameters must be split only outside quotes. The
  // filename also comes before the name.
  auto parts = ParseMultipart("preamble\r\n--b\r\ncontent-disposition: form-data; filename=\"x;y.bin\"; name=\"f\"\r\n\r\n" +
                                  binary + "\r\n--b--",
                              "b", &problem);
  ASSERT_TRUE(parts) << problem;
  ASSERT_EQ(parts->size(), 1u);
  EXPECT_EQ(parts->at(0).name, "f");
  EXPECT_EQ(parts->at(0).filename, "x;y.bin");
  EXPECT_EQ(parts->at(0).content, binary);
  // A quoted boundary is unquoted with its inner space kept. A type that is not multipart yields
  // no boundary even if it has the parameter.
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=\"q r\""), "q r");
  EXPECT_FALSE(MultipartBoundary("text/plain; boundary=x"));
}

TEST_F(IntakeTest, SessionTrackingAcceptsGzippedJSONStreams) {
  std::string envelope =
      R"({"name":"Microsoft.ApplicationInsights.SessionState","iKey":"5f0c9e2b-7a4d-61e8-c3b0-9a7f2d4e6c1b","data":{"baseType":"SessionStateData","baseData":{"ver":2,"state":0}}})";
  // The gzipped envelope is sent as a newline-separated JSON stream. One accepted line gives
  // itemsAccepted 1, and the stored item equals the parsed envelope.
  HTTPReply reply = wire().post("/v2/track", Gzip(envelope), "application/x-json-stream",
                                {{"Content-Encoding", "gzip"}, {"Charset", "UTF-8"}, {"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(reply.transportOK) << reply.transportError;
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(*reply.json->find("itemsAccepted"), cv::Value(1));

  cv::Value tracks = *cloud().call("tracks");
  EXPECT_EQ(*tracks.find("items"), cv::Value::List({*cv::json::Parse(envelope)}));
  EXPECT_EQ(*tracks.find("tracks")->array()->at(0).find("headers")->find("content-encoding"), cv::Value("gzip"));

  // One valid line followed by one invalid line is a partial success, 206. Text with no valid line
  // gives 400. A body that starts with the gzip magic bytes but is not a valid gzip stream also
  // gives 400.
  EXPECT_EQ(wire().post("/v2/track", envelope + "\nnot json\n", "application/x-json-stream").status, 206);
  EXPECT_EQ(wire().post("/v2/track", "nothing", "application/x-json-stream").status, 400);
  EXPECT_EQ(wire().post("/v2/track", "\x1f\x8b garbage", "application/x-json-stream", {{"Content-Encoding", "gzip"}})
                .status,
            400);
}

TEST_F(IntakeTest, StaticFilesAreServedWithRangesAndRecorded) {
  std::string descriptor = R"({"version": "9.0.0", "link": "https://x/agent.xar", "md5": "abc"})";
  HVError error;
  // putFile stores the descriptor so the GET requests below can serve it at the same relative
  // path.
  ASSERT_TRUE(cloud().putFile("Agent_update/update.json",
                              std::span(reinterpret_cast<const uint8_t*>(descriptor.data()), descriptor.size()), &error))
      << Describe(error);
  HTTPReply whole = wire().get("/Agent_update/update.json");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, descriptor);
  // The range is inclusive. Bytes 1 through 10 are 10 bytes, which is descriptor.substr(1, 10),
  // and they come back with 206.
  HTTPReply part = wire().get("/Agent_update/update.json", {{"Range", "bytes=1-10"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, descriptor.substr(1, 10));
  EXPECT_EQ(wire().get("/Agent_update/missing.json").status, 404);
  // Both a literal ".." and its percent-encoded form are answered 404, so a request cannot reach
  // files outside the served directory.
  EXPECT_EQ(wire().get("/../state.json").status, 404);
  EXPECT_EQ(wire().get("/%2e%2e/state.json").status, 404);

  // Filtered by this path, only the two successful GETs are listed, in order. The second one keeps
  // the Range header it was sent with.
  cv::Value downloads = *cloud().call("downloads", cv::Value::Dict({{"path", "/Agent_update/update.json"}}));
  ASSERT_EQ(downloads.find("downloads")->size(), 2u);
  EXPECT_EQ(*downloads.find("downloads")->array()->at(1).find("range"), cv::Value("bytes=1-10"));

  // putFile refuses a relative path that climbs out, and no file appears beside the state
  // directory.
  EXPECT_FALSE(cloud().putFile("../escape", std::span<const uint8_t>()));
  EXPECT_FALSE(cv::fs::Exists(cloud().options().stateDir + "/escape"));
}

}  // namespace
}  // namespace cloudsim::testing
