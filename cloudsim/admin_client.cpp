/*
 * Carries admin operations to a running cloud over HTTPS. ForStateDir finds the endpoint and admin
 * token in a state folder, call and putFile shape the request, and send transfers it. send turns
 * every kind of failure into an HVError whose code is an HTTP status. Each request opens a new TLS
 * connection and carries the token in an X-Admin-Token header.
 */
#include "cloudsim/admin_client.h"

#include <httplib.h>

#include <cctype>

#include "cloudsim/model.h"
#include "platform/core/format.h"
#include "platform/fs/files.h"
#include "platform/serialization/json.h"

namespace cloudsim {
namespace {

HVError ClientError(int64_t code, std::string message) {
  return HVError::WithDescription(std::string(kCloudsimErrorDomain), code, std::move(message));
}

}  // namespace

AdminClient::AdminClient(Endpoint endpoint, std::string adminToken)
    : endpoint_(std::move(endpoint)), token_(std::move(adminToken)) {}

std::optional<AdminClient> AdminClient::ForStateDir(const std::string& stateDir, HVError* error) {
  auto endpoint = ReadEndpoint(stateDir, error);
  if (!endpoint) return std::nullopt;
  auto token = cv::fs::ReadTextFile(AdminTokenFile(stateDir), error, 4096);
  if (!token) return std::nullopt;
  while (!token->empty() && std::isspace(static_cast<unsigned char>(token->back()))) token->pop_back();
  return AdminClient(std::move(*endpoint), std::move(*token));
}

std::optional<cv::Value> AdminClient::send(const std::string& method, const std::string& path, const std::string& body,
                                           const std::string& contentType, HVError* error) {
  httplib::SSLClient client("127.0.0.1", endpoint_.port);
  client.set_ca_cert_path(endpoint_.caFile);
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(timeoutSeconds_, 0);
  client.set_write_timeout(timeoutSeconds_, 0);
  httplib::Headers headers = {{"X-Admin-Token", token_}};
  // Any method other than "PUT" is sent as POST.
  httplib::Result result = method == "PUT" ? client.Put(path, headers, body, contentType)
                                           : client.Post(path, headers, body, contentType);
  if (!result) {
    // Getting no HTTP reply at all (connection refused, timeout, TLS failure) is reported as 503,
    // with the transport error in the message.
    HVSetError(error, ClientError(503, cv::Format("Could not reach the cloud at %@: %@", endpoint_.url,
                                                  httplib::to_string(result.error()))));
    return std::nullopt;
  }
  HVError parseError;
  auto reply = cv::json::Parse(result->body, &parseError);
  if (!reply) {
    HVSetError(error, ClientError(result->status, cv::Format("The cloud answered %d with a body that is not JSON",
                                                             result->status)));
    return std::nullopt;
  }
  // An "error" object takes precedence over the status. Its message is used when it is a string,
  // and the generic text is used otherwise.
  if (const cv::Value* failure = reply->find("error")) {
    const cv::Value* message = failure->find("message");
    HVSetError(error, ClientError(result->status, message && message->isString() ? *message->string()
                                                                                 : std::string("Admin call refused")));
    return std::nullopt;
  }
  const cv::Value* value = reply->find("result");
  // A 200 without "result", or any other status without "error", still fails, with the real status
  // as the code.
  if (result->status != 200 || !value) {
    HVSetError(error, ClientError(result->status, cv::Format("Unexpected admin reply (HTTP %d)", result->status)));
    return std::nullopt;
  }
  return *value;
}

std::optional<cv::Value> AdminClient::call(std::string_view operation, const cv::Value& parameters, HVError* error) {
  // Null parameters become an empty object, so the body is always a JSON object.
  auto body = cv::json::Serialize(parameters.isNull() ? cv::Value(cv::Dictionary{}) : parameters,
                                  cv::json::Style::Compact, error);
  if (!body) return std::nullopt;
  return send("POST", cv::Format("/admin/%@", operation), *body, "application/json", error);
}

bool AdminClient::putFile(const std::string& relativePath, std::span<const uint8_t> bytes, HVError* error) {
  // The relative path is appended to "/admin/files/" as given, and the bytes are copied into the
  // request body.
  return send("PUT", "/admin/files/" + relativePath, std::string(bytes.begin(), bytes.end()),
              "application/octet-stream", error)
      .has_value();
}

}  // namespace cloudsim
