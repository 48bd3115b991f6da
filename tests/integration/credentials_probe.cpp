// A client of the credentials daemon for the end-to-end tests, run as a separate (signed) process.
// Every command prints one JSON object on standard output.
//
//   credentials_probe get                     read through HVCredentialsService
//   credentials_probe set <json>              write through HVCredentialsService
//   credentials_probe set-blob <json>         the same with a data value added (not JSON)
//   credentials_probe delete
//   credentials_probe raw <public|internal> <get|set>
//                                             one call on a bare connection to that service
//   credentials_probe stress <client> <operations> <write every>
//                                             mixed synchronous reads and writes
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "accounts/credentials_protocol.h"
#include "accounts/credentials_service.h"
#include "platform/serialization/json.h"
#include "platform/xpc/connection.h"

namespace {

// Null when there is no error, so "error" is always present in the output; the "initial" error is
// reduced to domain and code.
cv::Value ErrorValue(const std::optional<HVError>& error) {
  if (!error) return nullptr;
  cv::Dictionary value = {{"domain", error->domain()}, {"code", error->code()},
                          {"description", error->localizedDescription()}};
  if (auto initial = HVCredentialsService::initialErrorOf(*error)) {
    value["initial"] = cv::Value::Dict({{"domain", initial->domain()}, {"code", initial->code()}});
  }
  return value;
}

// Returns 0 whatever the outcome: results travel in the JSON, and the flush makes the line
// complete before the process exits.
int Print(const cv::Dictionary& result) {
  std::printf("%s\n", cv::json::Serialize(cv::Value(result)).value_or("{}").c_str());
  std::fflush(stdout);
  return 0;
}

// Only a JSON object is accepted; anything else makes main print the usage.
std::optional<cv::Dictionary> ParseCredentials(const char* text) {
  auto value = cv::json::Parse(text);
  if (!value || !value->isDictionary()) return std::nullopt;
  return *value->dictionary();
}

int Get() {
  HVError error;
  auto credentials = HVCredentialsService::sharedService().getCredentialsWithError(&error);
  std::optional<HVError> reported;
  // An error with an empty domain is taken as no error.
  if (!error.domain().empty()) reported = error;
  return Print({{"credentials", credentials ? cv::Value(*credentials) : cv::Value()}, {"error", ErrorValue(reported)}});
}

int Set(const std::optional<cv::Dictionary>& credentials) {
  HVError error;
  // nullopt, from the delete command, is passed through unchanged.
  const bool ok = HVCredentialsService::sharedService().setCredentials(credentials, &error);
  std::optional<HVError> reported;
  if (!error.domain().empty()) reported = error;
  return Print({{"ok", ok}, {"error", ErrorValue(reported)}});
}

// One call on a connection of our own, whose remote interface offers the method whether or not the
// service exports it.
int Raw(const std::string& service, const std::string& call) {
  const bool isPublic = service == "public";
  cv::xpc::Connection connection(std::string(isPublic ? kHVCredentialsServiceName : kHVCredentialsInternalServiceName),
                                 cv::xpc::Options::Privileged);
  // The interface follows the call, not the service, so a method the service does not export can
  // still be sent.
  connection.setRemoteObjectInterface(call == "get" ? kHVXPCCredentials : kHVXPCCredentialsInternal);
  connection.resume();
  // "replied" stays false unless the reply block runs; a refused connection fills "error" through
  // the handler instead.
  cv::Dictionary result = {{"replied", false}};
  auto proxy = connection.synchronousRemoteObjectProxyWithErrorHandler(
      [&](const HVError& error) { result["error"] = ErrorValue(error); });
  if (call == "get") {
    proxy.call(kHVGetCredentialsMethod, [&](std::optional<cv::Dictionary>, std::optional<HVError>) {
      result["replied"] = true;
    });
  } else {
    // The set carries no credentials; only whether a reply arrives is recorded.
    proxy.call(kHVSetCredentialsMethod, std::nullopt, [&](bool, std::optional<HVError>) { result["replied"] = true; });
  }
  connection.invalidate();
  return Print(result);
}

// Monotonic nanoseconds, used only to order sends and acknowledgements.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A read is whole when its fields all come from one write.
bool IsWhole(const cv::Dictionary& credentials) {
  // A missing or non-string field reads as "", which fails the comparisons below.
  auto text = [&](const char* key) -> std::string {
    auto found = credentials.find(key);
    return found != credentials.end() && found->second.isString() ? *found->second.string() : "";
  };
  const std::string token = text("token");
  auto data = credentials.find("data");
  const cv::Value* email = data != credentials.end() ? data->second.find("email") : nullptr;
  return !token.empty() && text("device") == "device-" + token && email && email->isString() &&
         *email->string() == token + "@example.com";
}

int Stress(int client, int operations, int writeEvery) {
  HVCredentialsService& service = HVCredentialsService::sharedService();
  int failures = 0;
  int torn = 0;
  std::set<std::string> seen;
  cv::Array writes;
  for (int i = 0; i < operations; ++i) {
    HVError error;
    // With writeEvery 50, operations 49, 99, ... are writes, 20 out of 1000; a writeEvery of 0 or
    // less makes every operation a read.
    if (writeEvery > 0 && i % writeEvery == writeEvery - 1) {
      // Client number and index make each token unique across all clients.
      const std::string token = "token-" + std::to_string(client) + "-" + std::to_string(i);
      const cv::Dictionary credentials = {{"token", token}, {"device", "device-" + token}, {"type", 0},
                                          {"data", cv::Value::Dict({{"email", token + "@example.com"}})}};
      const int64_t sent = Now();
      const bool ok = service.setCredentials(credentials, &error);
      const int64_t acknowledged = Now();
      // A failed write is counted but not listed, so the test never expects to read it back.
      if (!ok) {
        ++failures;
        std::fprintf(stderr, "write %d: %s\n", i, Describe(error).c_str());
        continue;
      }
      writes.push_back(cv::Value::Dict({{"token", token}, {"sent", sent}, {"acknowledged", acknowledged}}));
    } else {
      auto credentials = service.getCredentialsWithError(&error);
      // A read that reports any error is a failure even if credentials came back.
      if (!credentials || !error.domain().empty()) {
        ++failures;
        std::fprintf(stderr, "read %d: %s\n", i, Describe(error).c_str());
        continue;
      }
      // A torn read's token is not recorded in seen.
      if (!IsWhole(*credentials)) {
        ++torn;
        continue;
      }
      seen.insert(*credentials->at("token").string());
    }
  }
  cv::Array tokens(seen.begin(), seen.end());
  return Print({{"failures", failures}, {"torn", torn}, {"seen", tokens}, {"writes", writes}});
}

int Usage() {
  std::fprintf(stderr, "usage: credentials_probe get | set JSON | set-blob JSON | delete | raw SERVICE CALL | "
                       "stress CLIENT OPERATIONS WRITE-EVERY\n");
  // 64 is EX_USAGE, the conventional status for a command-line usage error.
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "get" && argc == 2) return Get();
  if (command == "delete" && argc == 2) return Set(std::nullopt);
  if ((command == "set" || command == "set-blob") && argc == 3) {
    auto credentials = ParseCredentials(argv[2]);
    if (!credentials) return Usage();
    // Binary data has no JSON form, which is what makes this value invalid for the daemon.
    if (command == "set-blob") (*credentials)["blob"] = cv::Data{0xde, 0xad};
    return Set(credentials);
  }
  if (command == "raw" && argc == 4) return Raw(argv[2], argv[3]);
  // atoi turns non-numeric text into 0, so "stress x y z" runs no operations.
  if (command == "stress" && argc == 5) return Stress(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  return Usage();
}
