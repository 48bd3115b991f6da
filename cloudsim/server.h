// The local cloud as an HTTPS server on loopback: the request, command and push endpoints of the
// cloud library, telemetry ("/karma/input"), crash uploads ("/api/2/apps/{appID}/crashes"),
// session tracking ("/v2/track"), static files (module packages, "Agent_update/update.json") and
// the admin API under "/admin/", guarded by the token in <state>/admin.token.
//
// Run it in-process (tests), or as the `cloudsim` program (demo; see ChildServer for tests).
#pragma once

#include <memory>
#include <string>

#include "cloudsim/admin.h"
#include "cloudsim/endpoint.h"

namespace cloudsim {

struct ServerOptions {
  std::string stateDir;           // state.json, records.json, admin.token, endpoint.json, port
  std::string tlsDir;             // ca.pem, server.pem, server.key; empty: <stateDir>/tls (made when missing)
  std::string filesDir;           // served at "/"; empty: <stateDir>/files
  std::string host = "127.0.0.1";
  int port = 0;                   // 0: any free port
  int pollSeconds = 0;            // > 0: how long push polls are held (else the stored value, 25 at first)
  size_t threads = 32;            // concurrent connections, held polls included
};

class Server : public Admin {
 public:
  explicit Server(ServerOptions options);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the state, prepares TLS, binds and serves on a thread of its own; the endpoint files
  // are written once it accepts connections. Ignores SIGPIPE for the process: a client that goes
  // away mid-reply must not end it.
  bool start(HVError* error = nullptr);
  // Answers held polls, stops serving, writes pending recordings; the state stays on disk.
  void stop();
  bool running() const;

  int port() const;
  std::string baseURL() const;
  std::string caFile() const;
  std::string adminToken() const;
  Endpoint endpoint() const;
  const ServerOptions& options() const;

  std::optional<cv::Value> call(std::string_view operation, const cv::Value& parameters = {},
                                HVError* error = nullptr) override;
  bool putFile(const std::string& relativePath, std::span<const uint8_t> bytes, HVError* error = nullptr) override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether a relative file path is safe to serve and store: no empty, "." or ".." segments, no
// leading slash, no NUL.
bool IsSafeRelativePath(std::string_view path);

}  // namespace cloudsim
