/*
 * Runs the local cloud's HTTPS front end. Server forwards to Impl, which owns the Cloud model, an
 * httplib SSLServer and the thread running its listen loop. start prepares the folders, the test
 * CA and the admin token, then binds, listens and writes the endpoint file; stop tears these down
 * again. Each request passes preRoute (crash uploads, faults on static files) and then a route
 * handler. The handler reads the body under a size limit, asks the Cloud for an injected fault and
 * otherwise passes the call to the Cloud, which also keeps the request records.
 */
#include "cloudsim/server.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <thread>

#include "cloudsim/cloud.h"
#include "cloudsim/multipart.h"
#include "cloudsim/replies.h"
#include "cloudsim/text.h"
#include "platform/core/format.h"
#include "platform/fs/files.h"
#include "platform/serialization/json.h"
#include "tools/tls/tls_test_ca.h"

namespace cloudsim {
namespace {

// 16 MiB, the cap ReadBody applies to every JSON and crash body.
constexpr size_t kRequestLimit = 16u << 20;  // request bodies: requests, telemetry, tracking, crashes, admin
// 256 MiB. This is also the library's payload maximum, so the file route can use its larger cap
// while the other routes stop at kRequestLimit.
constexpr size_t kFileLimit = 256u << 20;    // files stored through the admin API
// Only the first 4096 bytes of an unparsable body go into the request record.
constexpr size_t kRecordedBodyLimit = 4096;  // how much of a malformed body is recorded

constexpr std::string_view kRequestPath = "/cnp/v1/request";
constexpr std::string_view kPushPath = "/cnp/v1/push";
// Capture group 1 is the app id, read back in handleCrash as request.matches[1].
constexpr const char* kCrashPattern = R"(/api/2/apps/([^/]+)/crashes)";
// Where the crash route keeps the content type it hid from the library (see preRoute).
constexpr const char* kOriginalContentType = "X-Cloudsim-Original-Content-Type";

// Whether the path is "/api/2/apps/<appID>/crashes" (the route pattern, without a regex).
bool IsCrashPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/2/apps/";
  constexpr std::string_view kSuffix = "/crashes";
  // The size test needs at least one byte between prefix and suffix. "/api/2/apps/crashes" ends
  // with the suffix but is one byte too short.
  if (path.size() <= kPrefix.size() + kSuffix.size() || !path.starts_with(kPrefix) || !path.ends_with(kSuffix)) {
    return false;
  }
  std::string_view appID = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  // A slash inside the id is refused, as the route's [^/]+ would refuse it.
  return !appID.empty() && appID.find('/') == std::string_view::npos;
}

// How ReadBody ended: RefuseBody turns each failure into a reply, and BodyReadText turns it into a
// record note.
enum class BodyRead { Ok, TooLarge, Unreadable, Multipart };

// Multipart bodies are reported before any bytes are read. Otherwise chunks are appended until one
// would push the total past limit. Returning false from the callback stops the read, and tooLarge
// tells that case apart from a transport failure. For example, with a 16 MiB limit, 16 MiB of
// chunks are kept and the next chunk ends the read as TooLarge.
BodyRead ReadBody(const httplib::Request& request, const httplib::ContentReader& reader, size_t limit,
                  std::string* body) {
  if (request.is_multipart_form_data()) return BodyRead::Multipart;
  bool tooLarge = false;
  bool complete = reader([&](const char* data, size_t length) {
    if (body->size() + length > limit) {
      tooLarge = true;
      return false;
    }
    body->append(data, length);
    return true;
  });
  if (tooLarge) return BodyRead::TooLarge;
  return complete ? BodyRead::Ok : BodyRead::Unreadable;
}

void SendJSON(httplib::Response& response, int status, const cv::Value& body) {
  auto text = cv::json::Serialize(body);
  response.status = status;
  // If serialization fails, a fixed JSON error is sent, still with the status the caller passed.
  response.set_content(text ? *text : std::string(R"({"error":{"code":500,"message":"Unserialisable reply"}})"),
                       "application/json");
}

// Answers a body that could not be read; true when it did.
bool RefuseBody(BodyRead read, httplib::Response& response, size_t limit) {
  switch (read) {
    case BodyRead::Ok: return false;
    case BodyRead::TooLarge:
      SendJSON(response, 413, ErrorReply(kBodyTooLarge, cv::Format("The request body is over %zu bytes", limit)));
      return true;
    case BodyRead::Multipart:
      SendJSON(response, 415, ErrorReply(kParseError, "Expected a JSON body, not a multipart form"));
      return true;
    case BodyRead::Unreadable:
      // A 413 already on the response is kept; otherwise an unreadable body gets 400.
      SendJSON(response, response.status == 413 ? 413 : 400, ErrorReply(kParseError, "The request body is unreadable"));
      return true;
  }
  return false;
}

// Short note stored as the "error" of a refused request's record; Ok has no note.
const char* BodyReadText(BodyRead read) {
  switch (read) {
    case BodyRead::Ok: return "";
    case BodyRead::TooLarge: return "body too large";
    case BodyRead::Multipart: return "multipart body";
    case BodyRead::Unreadable: return "body unreadable";
  }
  return "";
}

std::string ToLower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Header names are lowercased for recording, and both admin credential headers are left out. Names
// and values pass through ValidUTF8 so the record stays valid text.
cv::Dictionary RecordedHeaders(const httplib::Request& request) {
  cv::Dictionary headers;
  for (const auto& [name, value] : request.headers) {
    std::string key = ToLower(ValidUTF8(name));
    if (key == "x-admin-token" || key == "authorization") continue;
    headers[key] = ValidUTF8(value);
  }
  // The crash route's hidden content type is recorded as sent.
  std::string original = ToLower(kOriginalContentType);
  // Replaces the octet-stream type that preRoute put in, so a crash request is recorded with the
  // multipart type the client sent.
  if (auto found = headers.find(original); found != headers.end()) {
    headers["content-type"] = found->second;
    headers.erase(found);
  }
  return headers;
}

// Empty string when the key is absent or its value is not a string.
std::string StringField(const cv::Value& object, std::string_view key) {
  const cv::Value* value = object.find(key);
  return value && value->isString() ? *value->string() : std::string();
}

// Ends the connection without a reply: the client sees the peer go away.
void DropConnection(const httplib::Request& request, httplib::Response& response) {
  // Shutting the socket down in both directions ends the exchange before the library writes any
  // reply.
  if (request.ssl) {
    int fd = SSL_get_fd(request.ssl);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  response.status = 500;
}

bool WriteServedFile(const std::string& filesDir, const std::string& relativePath, std::span<const uint8_t> bytes,
                     HVError* error) {
  // An unsafe path fails in kCloudsimErrorDomain with code 400, which handlePutFile turns into
  // HTTP 400.
  if (!IsSafeRelativePath(relativePath)) {
    HVSetError(error, HVError::WithDescription(std::string(kCloudsimErrorDomain), 400,
                                               cv::Format("Unsafe file path: %@", ValidUTF8(relativePath))));
    return false;
  }
  std::string path = filesDir + "/" + relativePath;
  // Parent folders are created first, so "modules/a/b.xar" works in an empty files folder; the
  // file is written atomically with mode 0644.
  return cv::fs::CreateDirectories(std::filesystem::path(path).parent_path().string(), 0755, error) &&
         cv::fs::WriteFileAtomically(path, bytes, 0644, error);
}

// Reuses the stored token if it still has at least 32 characters once trailing whitespace is
// trimmed. A shorter or unreadable file gets a new token, and the file is created with mode 0600
// before the token is written into it.
std::optional<std::string> LoadOrCreateAdminToken(const std::string& stateDir, HVError* error) {
  std::string path = AdminTokenFile(stateDir);
  if (auto existing = cv::fs::ReadTextFile(path, nullptr, 4096)) {
    while (!existing->empty() && std::isspace(static_cast<unsigned char>(existing->back()))) existing->pop_back();
    if (existing->size() >= 32) return existing;
  }
  std::string token = RandomHex(32);
  std::string text = token + "\n";
  if (!cv::fs::CreateFileWithPermissions(path, 0600, error) ||
      !cv::fs::WriteFileInPlace(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), error)) {
    return std::nullopt;
  }
  return token;
}

HVError ServerError(std::string message) {
  return HVError::WithDescription(std::string(kCloudsimErrorDomain), 500, std::move(message));
}

}  // namespace

bool IsSafeRelativePath(std::string_view path) {
  // Empty, absolute and NUL-containing paths fail outright; the loop then checks each
  // '/'-separated segment.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    // A slash at the very end leaves nothing after it, so "a/" is refused; "a//b" fails the
    // empty-segment test instead.
    if (path.empty()) return false;
  }
  return true;
}

// Holds all server state behind Server. start and stop change running_, cloud_ and http_ together,
// while the route handlers run on the library's worker threads and reach the model through cloud_.
class Server::Impl {
 public:
  explicit Impl(ServerOptions options) : options_(std::move(options)) {}
  ~Impl() { stop(); }

  bool start(HVError* error);
  void stop();

  ServerOptions options_;
  // Created by start and reset by stop or by a failed start.
  std::unique_ptr<Cloud> cloud_;
  std::unique_ptr<httplib::SSLServer> http_;
  // Runs listen_after_bind; stop joins it.
  std::thread thread_;
  std::string adminToken_;
  std::string caFile_;
  int port_ = 0;
  // Atomic because running(), call() and putFile() read it from other threads; stop flips it so
  // teardown happens once.
  std::atomic<bool> running_{false};

 private:
  void installRoutes();
  bool authorizedAdmin(const httplib::Request& request, httplib::Response& response);
  // Applies a fault that ends the exchange (drop, http) or holds it (delay); true when the reply
  // has been produced or the connection dropped.
  bool applyTransportFault(const FaultRule& fault, const httplib::Request& request, httplib::Response& response,
                           cv::Value& entry);
  void handleCloudCall(const httplib::Request& request, httplib::Response& response,
                       const httplib::ContentReader& reader);
  void handleTelemetry(const httplib::Request& request, httplib::Response& response,
                       const httplib::ContentReader& reader);
  void handleTrack(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader);
  void handleCrash(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader);
  void handleAdmin(const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader);
  void handlePutFile(const httplib::Request& request, httplib::Response& response,
                     const httplib::ContentReader& reader);
  // Faults of static files, and the raw body of crash uploads.
  httplib::Server::HandlerResponse preRoute(const httplib::Request& request, httplib::Response& response);
};

bool Server::Impl::start(HVError* error) {
  // start on a running server does nothing and succeeds.
  if (running_) return true;
  if (options_.stateDir.empty()) {
    HVSetError(error, ServerError("No state folder given"));
    return false;
  }
  std::error_code ignored;
  // Folders are made absolute and normalized once, so the stored paths do not depend on a later
  // working directory. Unset TLS and files folders default to subfolders of the state folder.
  options_.stateDir = std::filesystem::absolute(options_.stateDir, ignored).lexically_normal().string();
  if (options_.tlsDir.empty()) options_.tlsDir = options_.stateDir + "/tls";
  if (options_.filesDir.empty()) options_.filesDir = options_.stateDir + "/files";
  options_.tlsDir = std::filesystem::absolute(options_.tlsDir, ignored).lexically_normal().string();
  options_.filesDir = std::filesystem::absolute(options_.filesDir, ignored).lexically_normal().string();

  cloud_ = Cloud::Open({options_.stateDir, options_.pollSeconds}, error);
  // The Cloud is opened first, and each later failure resets it, so a failed start leaves nothing
  // open.
  if (!cloud_) return false;
  auto tls = cv::tls::EnsureTestCA(options_.tlsDir, error);
  auto token = LoadOrCreateAdminToken(options_.stateDir, error);
  if (!tls || !token || !cv::fs::CreateDirectories(options_.filesDir, 0755, error)) {
    cloud_.reset();
    return false;
  }
  caFile_ = tls->caFile;
  adminToken_ = *token;

  ::signal(SIGPIPE, SIG_IGN);
  // SIGPIPE is ignored just above so a client that closes mid-reply cannot end the process; the
  // server uses the test CA's certificate and key.
  http_ = std::make_unique<httplib::SSLServer>(tls->certificateFile.c_str(), tls->keyFile.c_str());
  if (!http_->is_valid()) {
    HVSetError(error, ServerError(cv::Format("Could not set up TLS with %@", tls->certificateFile)));
    http_.reset();
    cloud_.reset();
    return false;
  }
  installRoutes();

  // Port 0 lets the library pick any free port and return it. A fixed port is kept only if binding
  // succeeds, and -1 otherwise.
  int port = options_.port == 0 ? http_->bind_to_any_port(options_.host)
                                : (http_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port <= 0) {
    HVSetError(error, ServerError(cv::Format("Could not bind %@:%d", options_.host, options_.port)));
    http_.reset();
    cloud_.reset();
    return false;
  }
  port_ = port;
  // The listen loop runs on its own thread and takes connections on the socket bound above.
  thread_ = std::thread([this] { http_->listen_after_bind(); });
  // stop() only ends a server that is already listening.
  for (int i = 0; i < 5000 && !http_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // running_ is set before the endpoint file is written, so the stop() on failure below really
  // tears down.
  running_ = true;
  if (!WriteEndpoint(options_.stateDir, Endpoint{port_, cv::Format("https://127.0.0.1:%d", port_), caFile_, ::getpid()},
                     error)) {
    stop();
    return false;
  }
  return true;
}

void Server::Impl::stop() {
  // exchange makes teardown run once, whether stop is called directly or from ~Impl.
  if (!running_.exchange(false)) return;
  // The Cloud is shut down before the HTTP server, so held polls and fault delays return and the
  // library's workers can finish.
  cloud_->shutdown();
  http_->stop();
  if (thread_.joinable()) thread_.join();
  // The endpoint file entry is removed by this process's id.
  RemoveEndpoint(options_.stateDir, ::getpid());
  http_.reset();
  cloud_.reset();
}

void Server::Impl::installRoutes() {
  // Handlers run on a pool of options_.threads workers.
  http_->new_task_queue = [threads = options_.threads] { return new httplib::ThreadPool(threads); };
  // Only the file route uses the full 256 MiB; ReadBody holds every other route to 16 MiB.
  http_->set_payload_max_length(kFileLimit);
  http_->set_keep_alive_max_count(1000);

  // One handler serves all four CNP paths and decides by request.path what to do.
  auto cloudCall = [this](const httplib::Request& request, httplib::Response& response,
                          const httplib::ContentReader& reader) { handleCloudCall(request, response, reader); };
  http_->Post(std::string(kRequestPath), cloudCall);
  http_->Post("/cnp/v1/commands", cloudCall);
  http_->Post("/cnp/v1/commands/complete", cloudCall);
  http_->Post(std::string(kPushPath), cloudCall);
  http_->Post("/karma/input", [this](const httplib::Request& request, httplib::Response& response,
                                     const httplib::ContentReader& reader) {
    handleTelemetry(request, response, reader);
  });
  http_->Post("/v2/track", [this](const httplib::Request& request, httplib::Response& response,
                                  const httplib::ContentReader& reader) { handleTrack(request, response, reader); });
  http_->Post(kCrashPattern, [this](const httplib::Request& request, httplib::Response& response,
                                                       const httplib::ContentReader& reader) {
    handleCrash(request, response, reader);
  });
  http_->Post(R"(/admin/([a-z_]+))", [this](const httplib::Request& request, httplib::Response& response,
                                            const httplib::ContentReader& reader) {
    handleAdmin(request, response, reader);
  });
  http_->Put(R"(/admin/files/(.+))", [this](const httplib::Request& request, httplib::Response& response,
                                            const httplib::ContentReader& reader) {
    handlePutFile(request, response, reader);
  });

  // Static files: module packages and the update descriptor.
  http_->set_mount_point("/", options_.filesDir);
  // Packages are served as plain bytes.
  http_->set_file_extension_and_mimetype_mapping("xar", "application/octet-stream");
  http_->set_file_extension_and_mimetype_mapping("pkg", "application/octet-stream");
  http_->set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) { return preRoute(request, response); });
  // Only GET and HEAD requests outside /admin/, that is static downloads, are recorded, with
  // status, body size and any Range header.
  http_->set_logger([this](const httplib::Request& request, const httplib::Response& response) {
    if ((request.method != "GET" && request.method != "HEAD") || request.path.starts_with("/admin/")) return;
    cv::Value entry = cv::Value::Dict({{"path", ValidUTF8(request.path)},
                                       {"method", request.method},
                                       {"status", response.status},
                                       {"size", response.body.size()}});
    if (request.has_header("Range")) entry["range"] = ValidUTF8(request.get_header_value("Range"));
    cloud_->record("downloads", entry);
  });

  // Fills in a JSON error only when the reply has no body yet, so replies that handlers wrote pass
  // through unchanged; 404 gets "Not found", any other status "Request refused".
  http_->set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& response) {
        if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        int status = response.status;
        SendJSON(response, status, ErrorReply(status, status == 404 ? "Not found" : "Request refused"));
        return httplib::Server::HandlerResponse::Handled;
      }));
  // An exception that escapes a handler becomes a JSON 500 reply.
  http_->set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
    SendJSON(response, 500, ErrorReply(500, "Internal error"));
  });
}

// For drop and http faults, records the request and ends it. A delay waits through Cloud::pause
// and returns false so the request goes on, unless shutdown cuts the wait short; then the
// connection is dropped. Other kinds also return false and the caller builds their reply. For
// example, an http fault with status 503 and bodySize 1000 replies 503 with 1000 'x' bytes.
bool Server::Impl::applyTransportFault(const FaultRule& fault, const httplib::Request& request,
                                       httplib::Response& response, cv::Value& entry) {
  entry["fault"] = fault.kind;
  if (fault.kind == "delay") {
    if (cloud_->pause(fault.seconds)) return false;
    entry["fault"] = "delay interrupted by shutdown";
    cloud_->record("requests", entry);
    DropConnection(request, response);
    return true;
  }
  if (fault.kind == "drop") {
    cloud_->record("requests", entry);
    DropConnection(request, response);
    return true;
  }
  if (fault.kind == "http") {
    cloud_->record("requests", entry);
    response.status = fault.status;
    std::string body = fault.bodySize > 0 ? std::string(static_cast<size_t>(fault.bodySize), 'x') : fault.body;
    response.set_content(body, "application/json");
    return true;
  }
  return false;
}

// Serves the four CNP endpoints and records each request once. Refused and unparsable bodies are
// recorded with an error note. Parsed ones are recorded as the sent object plus endpoint, client,
// fault and reply.
void Server::Impl::handleCloudCall(const httplib::Request& request, httplib::Response& response,
                                   const httplib::ContentReader& reader) {
  cv::Value entry = cv::Value::Dict({{"endpoint", request.path}});
  if (request.has_header("X-CNP-Client")) entry["client"] = ValidUTF8(request.get_header_value("X-CNP-Client"));
  std::string body;
  BodyRead read = ReadBody(request, reader, kRequestLimit, &body);
  if (RefuseBody(read, response, kRequestLimit)) {
    entry["error"] = BodyReadText(read);
    cloud_->record("requests", entry);
    return;
  }
  HVError parseError;
  auto parsed = cv::json::Parse(body, &parseError);
  if (!parsed || !parsed->isDictionary()) {
    entry["error"] = parsed ? std::string("body is not an object") : parseError.localizedDescription();
    // The excerpt goes through ValidUTF8 so a binary body cannot break the record.
    entry["body"] = ValidUTF8(std::string_view(body).substr(0, kRecordedBodyLimit));
    cloud_->record("requests", entry);
    SendJSON(response, 400, ErrorReply(kParseError, "The request body is not a JSON object"));
    return;
  }
  // The recording holds what was sent, top level first, then what the cloud adds.
  cv::Value recorded = *parsed;
  // Keys the server adds win over same-named keys in the body; a body field "endpoint", for
  // example, is replaced by the request path.
  for (const auto& [key, value] : *entry.dictionary()) recorded[key] = value;
  entry = std::move(recorded);

  const std::string& path = request.path;
  // Only the request endpoint carries service and method, so faults on the other three paths match
  // by path alone.
  std::string service = path == kRequestPath ? StringField(*parsed, "service") : std::string();
  std::string method = path == kRequestPath ? StringField(*parsed, "method") : std::string();
  cv::Value reply;
  if (auto fault = cloud_->takeFault(path, service, method)) {
    if (applyTransportFault(*fault, request, response, entry)) return;
    if (fault->kind == "error") {
      // An error fault with no message gets "Service error"; its data is attached only when not
      // null.
      reply = ErrorReply(fault->code, fault->message.empty() ? "Service error" : fault->message, fault->data);
    } else if (fault->kind == "result") {
      // Push replies are not wrapped in "result", so a result fault on the push path is sent as
      // given.
      reply = path == kPushPath ? fault->result : ResultReply(fault->result);
    }
  }
  // With no fault, a finished delay or a fault of another kind, reply is still null and the Cloud
  // answers.
  if (reply.isNull()) {
    if (path == kRequestPath) {
      reply = cloud_->request(*parsed);
    } else if (path == kPushPath) {
      reply = cloud_->poll(*parsed);
    } else if (path == "/cnp/v1/commands") {
      reply = cloud_->listCommands(*parsed);
    } else {
      // The only path left here is /cnp/v1/commands/complete.
      reply = cloud_->completeCommand(*parsed);
    }
  }
  entry["reply"] = reply;
  cloud_->record("requests", entry);
  // Every reply, service errors included, goes out with HTTP 200.
  SendJSON(response, 200, reply);
}

// Telemetry is recorded here only under a fault, with the first 4096 bytes of the body. An error
// fault replies with its own HTTP status. Otherwise the Cloud gets the parsed body together with
// the lowercased headers.
void Server::Impl::handleTelemetry(const httplib::Request& request, httplib::Response& response,
                                   const httplib::ContentReader& reader) {
  cv::Value entry = cv::Value::Dict({{"endpoint", request.path}, {"headers", RecordedHeaders(request)}});
  std::string body;
  BodyRead read = ReadBody(request, reader, kRequestLimit, &body);
  if (RefuseBody(read, response, kRequestLimit)) return;
  if (auto fault = cloud_->takeFault(request.path, "", "")) {
    entry["body"] = ValidUTF8(std::string_view(body).substr(0, kRecordedBodyLimit));
    if (applyTransportFault(*fault, request, response, entry)) return;
    if (fault->kind == "error") {
      cloud_->record("requests", entry);
      SendJSON(response, fault->status, ErrorReply(fault->code, fault->message.empty() ? "Service error" : fault->message,
                                                   fault->data));
      return;
    }
    if (fault->kind == "result") {
      cloud_->record("requests", entry);
      SendJSON(response, 200, fault->result);
      return;
    }
  }
  auto parsed = cv::json::Parse(body);
  if (!parsed || !parsed->isDictionary()) {
    SendJSON(response, 400, ErrorReply(kParseError, "The request body is not a JSON object"));
    return;
  }
  auto reply = cloud_->telemetry(*parsed, *entry.find("headers")->dictionary());
  SendJSON(response, reply.status, reply.body);
}

// Tracking bodies reach Cloud::track unparsed. Under a fault that did not end the exchange, an
// error fault replies with its status and any other fault replies 200 with its result.
void Server::Impl::handleTrack(const httplib::Request& request, httplib::Response& response,
                               const httplib::ContentReader& reader) {
  cv::Value entry = cv::Value::Dict({{"endpoint", request.path}, {"headers", RecordedHeaders(request)}});
  std::string body;
  BodyRead read = ReadBody(request, reader, kRequestLimit, &body);
  if (RefuseBody(read, response, kRequestLimit)) return;
  if (auto fault = cloud_->takeFault(request.path, "", "")) {
    if (applyTransportFault(*fault, request, response, entry)) return;
    cloud_->record("requests", entry);
    SendJSON(response, fault->kind == "error" ? fault->status : 200,
             fault->kind == "error" ? ErrorReply(fault->code, fault->message, fault->data) : fault->result);
    return;
  }
  auto reply = cloud_->track(body, *entry.find("headers")->dictionary());
  SendJSON(response, reply.status, reply.body);
}

// The boundary is taken before the body is read, from the content type preRoute hid if it did so.
// Faults other than delay reply with their error status or 201 with their result. A finished delay
// goes on to normal parsing.
void Server::Impl::handleCrash(const httplib::Request& request, httplib::Response& response,
                               const httplib::ContentReader& reader) {
  cv::Value entry = cv::Value::Dict({{"endpoint", request.path}, {"headers", RecordedHeaders(request)}});
  auto boundary = MultipartBoundary(request.has_header(kOriginalContentType)
                                        ? request.get_header_value(kOriginalContentType)
                                        : request.get_header_value("Content-Type"));
  if (!boundary) {
    SendJSON(response, 400, ErrorReply(kParseError, "Expected a multipart/form-data body with a boundary"));
    return;
  }
  std::string body;
  if (RefuseBody(ReadBody(request, reader, kRequestLimit, &body), response, kRequestLimit)) return;
  if (auto fault = cloud_->takeFault(request.path, "", "")) {
    if (applyTransportFault(*fault, request, response, entry)) return;
    if (fault->kind != "delay") {
      cloud_->record("requests", entry);
      SendJSON(response, fault->kind == "error" ? fault->status : 201,
               fault->kind == "error" ? ErrorReply(fault->code, fault->message, fault->data) : fault->result);
      return;
    }
  }
  std::string problem;
  auto parts = ParseMultipart(body, *boundary, &problem);
  if (!parts) {
    SendJSON(response, 400, ErrorReply(kParseError, "The multipart body is malformed: " + problem));
    return;
  }
  // matches[1] is the app id captured by kCrashPattern.
  auto reply = cloud_->crash(request.matches[1].str(), *parts, *entry.find("headers")->dictionary());
  SendJSON(response, reply.status, reply.body);
}

// Runs before routing on every request. A multipart POST to a crash path has its content type
// swapped for application/octet-stream, so the library hands the raw body through. The real type
// is kept under kOriginalContentType for handleCrash and RecordedHeaders. For GET and HEAD outside
// /admin/, a matching fault may answer or drop the request before any file is served.
httplib::Server::HandlerResponse Server::Impl::preRoute(const httplib::Request& request, httplib::Response& response) {
  using Result = httplib::Server::HandlerResponse;
  if (request.method == "POST" && request.is_multipart_form_data() && IsCrashPath(request.path)) {
    // The library's multipart parser loses part names (see multipart.h): hide the content type so
    // the crash handler gets the raw body. The request object is the library's own, not const.
    auto& mutableRequest = const_cast<httplib::Request&>(request);
    std::string original = request.get_header_value("Content-Type");
    // Erasing before emplacing leaves exactly one Content-Type, since headers can hold several
    // values under one name.
    mutableRequest.headers.erase("Content-Type");
    mutableRequest.headers.emplace("Content-Type", "application/octet-stream");
    mutableRequest.headers.emplace(kOriginalContentType, original);
    return Result::Unhandled;
  }
  if ((request.method != "GET" && request.method != "HEAD") || request.path.starts_with("/admin/")) {
    return Result::Unhandled;
  }
  auto fault = cloud_->takeFault(request.path, "", "");
  if (!fault) return Result::Unhandled;
  cv::Value entry = cv::Value::Dict({{"endpoint", ValidUTF8(request.path)}, {"method", request.method}});
  if (applyTransportFault(*fault, request, response, entry)) return Result::Handled;
  // A finished delay lets the file be served as usual.
  if (fault->kind == "delay") return Result::Unhandled;
  cloud_->record("requests", entry);
  SendJSON(response, fault->kind == "error" ? fault->status : 200,
           fault->kind == "error" ? ErrorReply(fault->code, fault->message, fault->data) : fault->result);
  return Result::Handled;
}

// X-Admin-Token is used when present, else the text after "Bearer " in Authorization. An empty
// token is always refused; otherwise SecretsEqual compares it with the token loaded in start.
bool Server::Impl::authorizedAdmin(const httplib::Request& request, httplib::Response& response) {
  std::string token = request.get_header_value("X-Admin-Token");
  std::string authorization = request.get_header_value("Authorization");
  if (token.empty() && authorization.starts_with("Bearer ")) token = authorization.substr(7);
  if (!token.empty() && SecretsEqual(token, adminToken_)) return true;
  SendJSON(response, 401, ErrorReply(401, "The admin token is missing or wrong"));
  return false;
}

void Server::Impl::handleAdmin(const httplib::Request& request, httplib::Response& response,
                               const httplib::ContentReader& reader) {
  if (!authorizedAdmin(request, response)) return;
  std::string body;
  if (RefuseBody(ReadBody(request, reader, kRequestLimit, &body), response, kRequestLimit)) return;
  cv::Value parameters;
  // A body of only whitespace leaves parameters null instead of failing to parse.
  if (body.find_first_not_of(" \t\r\n") != std::string::npos) {
    auto parsed = cv::json::Parse(body);
    if (!parsed) {
      SendJSON(response, 400, ErrorReply(400, "The parameters are not JSON"));
      return;
    }
    parameters = std::move(*parsed);
  }
  HVError error;
  auto result = cloud_->admin(request.matches[1].str(), parameters, &error);
  if (!result) {
    // A Cloud error code between 400 and 599 becomes the HTTP status; any other code gives 500.
    int status = error.code() >= 400 && error.code() < 600 ? static_cast<int>(error.code()) : 500;
    SendJSON(response, status, ErrorReply(status, error.localizedDescription()));
    return;
  }
  SendJSON(response, 200, ResultReply(*result));
}

void Server::Impl::handlePutFile(const httplib::Request& request, httplib::Response& response,
                                 const httplib::ContentReader& reader) {
  if (!authorizedAdmin(request, response)) return;
  std::string body;
  // File uploads use the 256 MiB limit, not the 16 MiB request limit.
  if (RefuseBody(ReadBody(request, reader, kFileLimit, &body), response, kFileLimit)) return;
  std::string relativePath = request.matches[1].str();
  HVError error;
  if (!WriteServedFile(options_.filesDir, relativePath,
                       std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), &error)) {
    // Errors in kCloudsimErrorDomain, such as an unsafe path, get 400; other errors, such as a
    // failed write, get 500.
    int status = error.domain() == kCloudsimErrorDomain ? 400 : 500;
    SendJSON(response, status, ErrorReply(status, error.localizedDescription()));
    return;
  }
  // The reply echoes the relative path and the number of bytes written.
  SendJSON(response, 200, ResultReply(cv::Value::Dict({{"path", relativePath}, {"size", body.size()}})));
}

// Every public method forwards to Impl; Server has no state of its own.
Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Server::~Server() = default;

bool Server::start(HVError* error) { return impl_->start(error); }
void Server::stop() { impl_->stop(); }
bool Server::running() const { return impl_->running_; }
int Server::port() const { return impl_->port_; }
// Built from the bound port, which is 0 until start succeeds.
std::string Server::baseURL() const { return cv::Format("https://127.0.0.1:%d", impl_->port_); }
std::string Server::caFile() const { return impl_->caFile_; }
std::string Server::adminToken() const { return impl_->adminToken_; }
const ServerOptions& Server::options() const { return impl_->options_; }

Endpoint Server::endpoint() const { return Endpoint{impl_->port_, baseURL(), impl_->caFile_, ::getpid()}; }

// Runs an admin operation directly on the Cloud, with no HTTP and no token; refused with 503 while
// the server is not running.
std::optional<cv::Value> Server::call(std::string_view operation, const cv::Value& parameters, HVError* error) {
  if (!impl_->running_) {
    HVSetError(error, HVError::WithDescription(std::string(kCloudsimErrorDomain), 503, "The cloud is not running"));
    return std::nullopt;
  }
  return impl_->cloud_->admin(operation, parameters, error);
}

// The same write as PUT /admin/files, with no size limit and no token check; refused with 503
// while the server is not running.
bool Server::putFile(const std::string& relativePath, std::span<const uint8_t> bytes, HVError* error) {
  if (!impl_->running_) {
    HVSetError(error, HVError::WithDescription(std::string(kCloudsimErrorDomain), 503, "The cloud is not running"));
    return false;
  }
  return WriteServedFile(impl_->options_.filesDir, relativePath, bytes, error);
}

}  // namespace cloudsim
