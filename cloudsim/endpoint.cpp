/*
 * Publishes and reads back where a running local cloud listens. WriteEndpoint serialises the
 * endpoint and its derived URLs to endpoint.json, then writes the bare port to the port file.
 * ReadEndpoint parses endpoint.json and rebuilds port, url, caFile and pid. RemoveEndpoint deletes
 * both files only when they name the given process, and HvncIni renders a client configuration
 * from an endpoint. Write order matters: the port file appears only after endpoint.json is
 * complete, so a reader that waits for the port file can then read endpoint.json.
 */
#include "cloudsim/endpoint.h"

#include "cloudsim/model.h"
#include "platform/core/format.h"
#include "platform/fs/files.h"
#include "platform/serialization/json.h"

namespace cloudsim {

std::string EndpointFile(const std::string& stateDir) { return stateDir + "/endpoint.json"; }
std::string PortFile(const std::string& stateDir) { return stateDir + "/port"; }
std::string AdminTokenFile(const std::string& stateDir) { return stateDir + "/admin.token"; }

bool WriteEndpoint(const std::string& stateDir, const Endpoint& endpoint, HVError* error) {
  cv::Value value = cv::Value::Dict({{"port", endpoint.port},
                                     {"url", endpoint.url},
                                     {"ca_file", endpoint.caFile},
                                     {"pid", endpoint.pid},
                                     {"telemetry_url", endpoint.telemetryURL()},
                                     {"crash_base_url", endpoint.crashBaseURL()},
                                     {"track_url", endpoint.trackURL()},
                                     {"update_url", endpoint.updateURL()}});
  // If serialisation fails, text is empty and the && chain stops before either file is written.
  auto text = cv::json::Serialize(value, cv::json::Style::Pretty, error);
  // endpoint.json first: whoever sees the port file finds everything else.
  return text && cv::fs::WriteFileAtomically(EndpointFile(stateDir), *text + "\n", 0644, error) &&
         cv::fs::WriteFileAtomically(PortFile(stateDir), cv::Format("%d\n", endpoint.port), 0644, error);
}

std::optional<Endpoint> ReadEndpoint(const std::string& stateDir, HVError* error) {
  auto text = cv::fs::ReadTextFile(EndpointFile(stateDir), error, 1 << 20);
  if (!text) return std::nullopt;
  auto value = cv::json::Parse(*text, error);
  if (!value) return std::nullopt;
  const cv::Value* port = value->find("port");
  const cv::Value* url = value->find("url");
  const cv::Value* caFile = value->find("ca_file");
  const cv::Value* pid = value->find("pid");
  // pid is optional, and a file without it still reads with pid 0. The derived URLs are written
  // but never read back, because Endpoint recomputes them from url.
  if (!port || !port->isInteger() || !url || !url->isString() || !caFile || !caFile->isString()) {
    HVSetError(error, HVError::WithDescription(std::string(kCloudsimErrorDomain), 500,
                                               EndpointFile(stateDir) + " lacks port, url or ca_file"));
    return std::nullopt;
  }
  Endpoint endpoint;
  endpoint.port = static_cast<int>(port->integerValue());
  endpoint.url = *url->string();
  endpoint.caFile = *caFile->string();
  endpoint.pid = pid ? static_cast<pid_t>(pid->integerValue()) : 0;
  return endpoint;
}

void RemoveEndpoint(const std::string& stateDir, pid_t pid) {
  auto endpoint = ReadEndpoint(stateDir);
  // A missing or unreadable file, or one that names another process, is left in place, so one
  // process never removes files another process wrote.
  if (!endpoint || endpoint->pid != pid) return;
  // The port file goes first, the reverse of the write order, so a present port file never points
  // at a missing endpoint.json.
  cv::fs::RemoveItem(PortFile(stateDir));
  cv::fs::RemoveItem(EndpointFile(stateDir));
}

std::string HvncIni(const Endpoint& endpoint, int pollSeconds, int maxBackoffSeconds) {
  // connect_timeout_ms is fixed at 5000; url and caFile fill the %@ slots as strings, and the two
  // second counts fill the %d slots.
  return cv::Format(
      "[cloud]\nendpoint = %@\nca_file = %@\nconnect_timeout_ms = 5000\n\n[push]\npoll_seconds = %d\n"
      "max_backoff_seconds = %d\n",
      endpoint.url, endpoint.caFile, pollSeconds, maxBackoffSeconds);
}

}  // namespace cloudsim
