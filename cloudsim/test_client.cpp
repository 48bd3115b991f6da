#include "cloudsim/test_client.h"

#include <httplib.h>
#include <stdlib.h>

#include "platform/fs/files.h"
#include "platform/serialization/json.h"

namespace cloudsim::testing {

TempDir::TempDir() {
  char pattern[] = "/tmp/cloudsim-test-XXXXXX";
  // mkdtemp rewrites the X's in place and returns null on failure, so an empty path_ marks that
  // failure: SetUp asserts against it and the destructor skips removal.
  path_ = ::mkdtemp(pattern) ? pattern : "";
}

TempDir::~TempDir() {
  // Removes the whole tree, including the state folder the server wrote into.
  if (!path_.empty()) cv::fs::RemoveTree(path_);
}

WireClient::WireClient(int port, std::string caFile, std::string clientID)
    : port_(port), caFile_(std::move(caFile)), clientID_(std::move(clientID)) {}

namespace {

// A failed result, where no reply came back at all, fills only transportError, so status stays 0
// and json stays empty.
HTTPReply Convert(httplib::Result& result) {
  HTTPReply reply;
  if (!result) {
    reply.transportError = httplib::to_string(result.error());
    return reply;
  }
  reply.transportOK = true;
  reply.status = result->status;
  reply.body = result->body;
  // httplib headers may repeat a name, but this map keeps one value per name: the last one
  // iterated.
  for (const auto& [name, value] : result->headers) reply.headers[name] = value;
  // json stays empty when the body does not parse, which is why callers read it with value_or.
  reply.json = cv::json::Parse(reply.body);
  return reply;
}

}  // namespace

HTTPReply WireClient::post(const std::string& path, const std::string& body, const std::string& contentType,
                           const std::map<std::string, std::string>& headers) const {
  // A new client on every call makes each request its own TLS connection, verified against the
  // server's CA file.
  httplib::SSLClient client("127.0.0.1", port_);
  client.set_ca_cert_path(caFile_);
  client.enable_server_certificate_verification(true);
  auto seconds = static_cast<time_t>(readTimeout_);
  // Splits the fractional timeout into whole seconds and microseconds: 2.5 gives 2 s and 500000
  // µs.
  client.set_read_timeout(seconds, static_cast<time_t>((readTimeout_ - static_cast<double>(seconds)) * 1e6));
  // Every POST carries the client ID. Because httplib::Headers is a multimap, a caller's own
  // X-CNP-Client is added as a second value and does not replace it.
  httplib::Headers all = {{"X-CNP-Client", clientID_}};
  for (const auto& [name, value] : headers) all.emplace(name, value);
  httplib::Result result = client.Post(path, all, body, contentType);
  return Convert(result);
}

HTTPReply WireClient::postJSON(const std::string& path, const cv::Value& body) const {
  // A value that cannot be serialized is sent as the JSON literal null.
  return post(path, cv::json::Serialize(body).value_or("null"));
}

// Unlike post, this sends only the caller's headers, with no client ID, and keeps the library's
// read timeout.
HTTPReply WireClient::get(const std::string& path, const std::map<std::string, std::string>& headers) const {
  httplib::SSLClient client("127.0.0.1", port_);
  client.set_ca_cert_path(caFile_);
  client.enable_server_certificate_verification(true);
  httplib::Headers all;
  for (const auto& [name, value] : headers) all.emplace(name, value);
  httplib::Result result = client.Get(path, all);
  return Convert(result);
}

cv::Value WireClient::request(const std::string& service, const std::string& method, const cv::Value& source,
                              const cv::Value& message, const cv::Value& destination) const {
  HTTPReply reply = postJSON("/cnp/v1/request", cv::Value::Dict({{"service", service},
                                                                 {"method", method},
                                                                 {"source", source},
                                                                 {"destination", destination},
                                                                 {"message", message}}));
  // These are EXPECTs, not ASSERTs: a failure is recorded and the test goes on with whatever
  // reply.json holds, or null when the body did not parse.
  EXPECT_TRUE(reply.transportOK) << reply.transportError;
  EXPECT_EQ(reply.status, 200) << reply.body;
  return reply.json.value_or(cv::Value());
}

cv::Value WireClient::poll(const cv::Value& source, int64_t cursor, std::optional<double> pollSeconds) const {
  cv::Value body = cv::Value::Dict({{"source", source}, {"cursor", cursor}});
  // A source that names a device also addresses the poll to that device under the agent app ID.
  if (const cv::Value* device = source.find("device_id")) {
    body["destination"] = cv::Value::Dict({{"app_id", "com.corvane.agent"}, {"device_id", *device}});
  }
  if (pollSeconds) body["poll_seconds"] = *pollSeconds;
  HTTPReply reply = postJSON("/cnp/v1/push", body);
  // Only the transport is checked here. The HTTP status is not, so an error reply comes back as
  // its parsed body.
  EXPECT_TRUE(reply.transportOK) << reply.transportError;
  return reply.json.value_or(cv::Value());
}

cv::Value Source(const std::string& deviceID, const std::string& userID, const std::string& appID) {
  cv::Value source = cv::Value::Dict({{"app_id", appID}});
  // Empty IDs are left out of the dictionary rather than sent as empty strings.
  if (!deviceID.empty()) source["device_id"] = deviceID;
  if (!userID.empty()) source["user_id"] = userID;
  return source;
}

cv::Value ResultOf(const cv::Value& reply) {
  const cv::Value* result = reply.find("result");
  return result ? *result : cv::Value();
}

int64_t ErrorCodeOf(const cv::Value& reply) {
  const cv::Value* error = reply.find("error");
  const cv::Value* code = error ? error->find("code") : nullptr;
  // Returns 0 both when there is no error object and when the error object has no code.
  return code ? code->integerValue() : 0;
}

void CloudTest::SetUp() {
  // An empty path means mkdtemp failed, and the state folder would then resolve to "/state".
  ASSERT_FALSE(scratch_.path().empty());
  restart();
}

void CloudTest::TearDown() {
  if (server_) server_->stop();
}

void CloudTest::restart() {
  // The first start passes port 0. A restart takes the old server's port and stops that server
  // before the new one is started on the same port.
  int port = 0;
  if (server_) {
    port = server_->port();
    server_->stop();
  }
  ServerOptions options;
  // The same state folder is used each time, so a restarted server is given whatever the earlier
  // one wrote there.
  options.stateDir = scratch_ / "state";
  options.port = port;
  options.pollSeconds = pollSeconds_;
  server_ = std::make_unique<Server>(options);
  HVError error;
  // On failure, ASSERT returns from restart and leaves wire_ as it was. The failed server stays in
  // server_, and TearDown stops it.
  ASSERT_TRUE(server_->start(&error)) << Describe(error);
  // Rebuilt after every start from the new server's port and CA file.
  wire_ = std::make_unique<WireClient>(server_->port(), server_->caFile());
}

cv::Value CloudTest::admin(const std::string& operation, const cv::Value& parameters) {
  HVError error;
  // Calls the server directly in-process, without going through the wire.
  auto result = server_->call(operation, parameters, &error);
  EXPECT_TRUE(result) << operation << ": " << Describe(error);
  return result.value_or(cv::Value());
}

CloudTest::Enrolment CloudTest::enrol(const std::string& email, const std::string& loginToken,
                                      const std::string& hardwareID) {
  Enrolment enrolment;
  cv::Value parameters = cv::Value::Dict({{"email", email}, {"firstname", "Ada"}, {"lastname", "Lovelace"}});
  if (!loginToken.empty()) parameters["login_token"] = loginToken;
  // The account is created through the admin path. If the id or user_token field is missing, that
  // member is left empty and nothing fails at this point.
  cv::Value account = admin("add_account", parameters);
  enrolment.accountID = account.find("id") ? account.find("id")->stringValue() : "";
  enrolment.userToken = account.find("user_token") ? account.find("user_token")->stringValue() : "";
  // Registers the hardware ID as device_id and the user token as user_id, the way Source builds
  // them. The server's answer then supplies the real device ID.
  cv::Value reply = wire_->request("connect/app_mgmt", "register_agent", Source(hardwareID, enrolment.userToken),
                                   cv::Value::Dict({{"device_type", "computer"},
                                                    {"device_os", "osx"},
                                                    {"os_version", "10.15.7"},
                                                    {"macs", cv::Value::List({"AA:BB:CC:DD:EE:FF"})},
                                                    {"device_os_arch", "x64"},
                                                    {"agent_detected_name", "Test Mac"}}));
  cv::Value result = ResultOf(reply);
  const cv::Value* deviceID = result.find("device_id");
  enrolment.deviceID = deviceID ? deviceID->stringValue() : "";
  EXPECT_FALSE(enrolment.deviceID.empty()) << Describe(reply);
  // The returned source uses the device ID the server assigned, not the hardware ID, so later
  // requests speak as the registered device.
  enrolment.source = Source(enrolment.deviceID, enrolment.userToken);
  return enrolment;
}

}  // namespace cloudsim::testing
