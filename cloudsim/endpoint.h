// Where a running local cloud can be found: the files it writes into its state folder once it
// listens, and the client configuration derived from them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/core/error.h"

namespace cloudsim {

struct Endpoint {
  int port = 0;
  std::string url;     // "https://127.0.0.1:<port>"
  std::string caFile;  // the root that signed the server certificate
  pid_t pid = 0;       // the serving process

  // The URLs of the endpoints the agent reaches outside the cloud library.
  std::string telemetryURL() const { return url + "/karma/input"; }
  std::string crashBaseURL() const { return url; }  // + "/api/2/apps/<appID>/crashes"
  std::string trackURL() const { return url + "/v2/track"; }
  std::string updateURL() const { return url + "/Agent_update/update.json"; }
};

std::string EndpointFile(const std::string& stateDir);    // <state>/endpoint.json
std::string PortFile(const std::string& stateDir);        // <state>/port, the port number alone
std::string AdminTokenFile(const std::string& stateDir);  // <state>/admin.token, mode 0600

bool WriteEndpoint(const std::string& stateDir, const Endpoint& endpoint, HVError* error = nullptr);
std::optional<Endpoint> ReadEndpoint(const std::string& stateDir, HVError* error = nullptr);
// Removes the endpoint and port files when they name this process.
void RemoveEndpoint(const std::string& stateDir, pid_t pid);

// An hvnc.ini for the cloud library pointing at this endpoint.
std::string HvncIni(const Endpoint& endpoint, int pollSeconds = 25, int maxBackoffSeconds = 30);

}  // namespace cloudsim
