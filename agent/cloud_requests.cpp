/*
 * Builds each cloud service's message, sends it through the shared request object and checks the
 * shape of the reply. Register and connect run in retry loops that pause after every attempt that
 * gets no reply; the pause function can be replaced and is guarded by a mutex. A reply of the
 * wrong shape ends a loop at once with error -1 instead of retrying. Bootstrap retrieval passes
 * the reply's app records through a hand-written URL check before returning it.
 */
#include "agent/cloud_requests.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <limits.h>
#include <mutex>
#include <thread>

#include "cloudlink/cnp_error.h"
#include "foundation/system_info.h"
#include "platform/bundle/bundle.h"
#include "platform/core/format.h"

namespace hv {

namespace {

// Register and connect use this instead of the request object's timeout; retrieve passes
// request.timeout() explicitly.
constexpr unsigned kLongRequestTimeout = 15000;  // milliseconds
constexpr int kRegisterAttempts = 2;
constexpr unsigned kRegisterPauseSeconds = 30;
constexpr int kConnectAttempts = 3;
constexpr unsigned kConnectPauseSeconds = 3;

std::mutex gPauseLock;  // guards gPause
CloudRetryPause gPause;

// The pause function is copied out under the lock and called after the lock is released, so a
// 30-second sleep never holds the lock while another thread replaces the pause.
void Pause(unsigned seconds) {
  CloudRetryPause pause;
  {
    std::lock_guard lock(gPauseLock);
    pause = gPause;
  }
  if (pause) {
    pause(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
}

// For example, a bad login reply gives "Unexpected reply of [connect/login - connect]" with code
// -1.
HVError ShapeError(std::string_view service, std::string_view method) {
  return HVError::WithDescription(std::string(CNPServiceErrorDomain), kCloudReplyShapeError,
                                  cv::Format("Unexpected reply of [%@ - %@]", service, method));
}

std::string BundleIdentifier() { return cv::Bundle::Main().bundleIdentifier(); }

// A source for one request: this program, this machine, and the given user.
CNPSource OwnSource(const std::string& userID) {
  return CNPSource::sourceWithAppID(BundleIdentifier(), GetPlatformUUID(), userID);
}

// A nullopt value leaves the key absent instead of setting it, so an unknown architecture or a
// missing bootstrap token never appears in the message.
void PutIfPresent(cv::Value& message, std::string_view key, const std::optional<std::string>& value) {
  if (value) message[key] = *value;
}

std::string HostName() {
  // The buffer is zero-filled and one byte is held back from gethostname, so the name stays
  // terminated even when it is truncated; a failed call gives an empty name.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Sends the request up to `attempts` times while no reply comes back, pausing after every attempt
// without one, and returns the reply's string `key`.
std::optional<std::string> RequestStringWithRetries(CNPRequest& request, const char* service, const char* method,
                                                    const CNPSource& source, const cv::Value& message,
                                                    std::string_view key, int attempts, unsigned pauseSeconds,
                                                    HVError* error) {
  // A pause follows every attempt without a reply, including the last one; with 2 attempts and 30
  // seconds, two failures take 60 seconds of pausing and leave the last attempt's error.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto reply = request.askService(service, method, source, message, std::nullopt, kLongRequestTimeout, error);
    if (reply) {
      const cv::Value* value = reply->find(key);
      // A reply that lacks the key, or holds it with a non-string value, is a shape error and is
      // not retried.
      if (value && value->isString()) return *value->string();
      HVSetError(error, ShapeError(service, method));
      return std::nullopt;
    }
    Pause(pauseSeconds);
  }
  return std::nullopt;
}

}  // namespace

void setCloudRetryPause(CloudRetryPause pause) {
  std::lock_guard lock(gPauseLock);
  gPause = std::move(pause);
}

std::optional<cv::Value> getInfoWithError(CNPRequest& request, HVError* error) {
  return request.askService("connect/user_info", "getInfo", error);
}

std::optional<cv::Value> retrieve(CNPRequest& request, const std::string& bootstrapToken, HVError* error) {
  // The bootstrap token also serves as the user in this request's own source.
  cv::Value message = cv::Value::Dict({{"bootstrap_token", bootstrapToken},
                                       {"device_os", "osx"},
                                       {"device_os_version", GetSystemVersion()}});
  PutIfPresent(message, "device_os_arch", GetArchitecture());
  auto reply = request.askService("connect/app_bootstrap", "retrieve", OwnSource(bootstrapToken), message,
                                  std::nullopt, request.timeout(), error);
  if (!reply) return std::nullopt;
  // Only a dictionary reply is filtered; a list reply fails with -1.
  if (!reply->isDictionary()) {
    HVSetError(error, ShapeError("connect/app_bootstrap", "retrieve"));
    return std::nullopt;
  }
  return FilterBootstrapReply(*reply);
}

std::optional<cv::Value> pingWithAgentVersion(CNPRequest& request, const std::string& agentVersion,
                                              const std::string& systemVersion, HVError* error) {
  cv::Value message = cv::Value::Dict({{"version", agentVersion}, {"os_version", systemVersion}, {"os", "osx"}});
  return request.askService("connect/ping", "ping", message, error);
}

std::optional<cv::Value> setDeviceAccounts(CNPRequest& request, const cv::Value& accounts, HVError* error) {
  auto source = request.source();
  // A null accounts value, no source, or a source without a device id fails with EINVAL (22)
  // before anything is sent; an empty list is accepted.
  if (accounts.isNull() || !source || !source->deviceID()) {
    HVSetError(error, HVError::Posix(EINVAL));
    return std::nullopt;
  }
  cv::Value message = cv::Value::Dict({{"device_accounts", accounts},
                                       {"connect_destination", cv::Value::Dict({{"device_id", *source->deviceID()}})}});
  return request.askService("connect/device_mgmt", "set_device_accounts", message, CNPDestination(), error);
}

std::optional<std::string> registerAgentUsingUserToken(CNPRequest& request, const std::string& userToken,
                                                       const std::optional<std::string>& bootstrapToken,
                                                       HVError* error) {
  cv::Value message = cv::Value::Dict({{"device_type", "computer"},
                                       {"device_os", "osx"},
                                       {"os_version", GetSystemVersion()},
                                       {"agent_detected_name", HostName()}});
  cv::Array macs;
  // Each MAC address string becomes one element of "macs", which is an empty array when there are
  // none.
  for (const auto& address : GetMACAddresses()) macs.emplace_back(address);
  message["macs"] = cv::Value(std::move(macs));
  PutIfPresent(message, "device_os_arch", GetArchitecture());
  PutIfPresent(message, "bootstrap_token", bootstrapToken);
  return RequestStringWithRetries(request, "connect/app_mgmt", "register_agent", OwnSource(userToken), message,
                                  "device_id", kRegisterAttempts, kRegisterPauseSeconds, error);
}

std::optional<cv::Value> reportApp(CNPRequest& request, const std::string& appID, int64_t state,
                                   const std::optional<std::string>& version, const std::string& result,
                                   HVError* error) {
  // Any non-zero state is sent as 1, so both 5 and -1 become 1.
  cv::Value message = cv::Value::Dict({{"app_id", appID},
                                       {"state", state != 0 ? 1 : 0},
                                       {"installed_version", version.value_or("")},
                                       {"result", result}});
  return request.askService("connect/app_mgmt", "report_app_state", message, error);
}

std::optional<cv::Value> listAppsWithError(CNPRequest& request, HVError* error) {
  return request.askService("connect/app_mgmt", "list_apps", error);
}

std::optional<std::string> connectUsingLoginToken(CNPRequest& request, const std::string& loginToken, bool useOAuth,
                                                  bool* isAnonymous, HVError* error) {
  cv::Value message = cv::Value::Dict({{"partner_user_token", loginToken},
                                       {"partner_id", "com.corvane"},
                                       {"app_id", BundleIdentifier()}});
  PutIfPresent(message, "device_id", GetPlatformUUID());
  // Without OAuth the message carries no "type" key at all.
  if (useOAuth) message["type"] = "oauth";

  const char* service = "connect/login";
  const char* method = "connect";
  // This is the same loop as RequestStringWithRetries, extended to read "anonymous"; three failed
  // attempts pause 3, 3 and 3 seconds before the function gives up.
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    auto reply =
        request.askService(service, method, OwnSource(loginToken), message, std::nullopt, kLongRequestTimeout, error);
    if (!reply) {
      Pause(kConnectPauseSeconds);
      continue;
    }
    const cv::Value* token = reply->find("user_token");
    if (!token || !token->isString()) {
      HVSetError(error, ShapeError(service, method));
      return std::nullopt;
    }
    // isAnonymous is written only once a valid token has arrived; a missing key, or a non-number
    // such as "yes", yields false.
    if (isAnonymous) {
      const cv::Value* anonymous = reply->find("anonymous");
      *isAnonymous = anonymous && anonymous->isNumber() && anonymous->boolValue();
    }
    return *token->string();
  }
  return std::nullopt;
}

bool IsInstallableAppURL(std::string_view text) {
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // What the platform's URL parser refuses: controls, spaces and characters that must be escaped.
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      return false;
    }
  }
  for (size_t i = 0; i < text.size(); ++i) {
    // Every '%' needs two hex digits after it: for "ab%41" (size 5), i is 2 and 4 < 5 passes,
    // while "abc%4" and "%zz" fail.
    if (text[i] == '%' && (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                           !std::isxdigit(static_cast<unsigned char>(text[i + 2])))) {
      return false;
    }
  }
  // find and rfind differ only when there are two or more '#'.
  if (text.find('#') != text.rfind('#')) return false;
  // Something must follow the colon, so "https:" alone fails; "mailto:x@y" fails on its scheme.
  return colon + 1 < text.size() && (scheme == "file" || scheme == "http" || scheme == "https");
}

cv::Value FilterBootstrapReply(const cv::Value& reply) {
  cv::Array candidates;
  const cv::Value* apps = reply.find("apps");
  // Without an "apps" key the reply itself is the one candidate; an "apps" that is not an array
  // leaves no candidates, so the result is an empty list.
  if (!apps) {
    candidates.push_back(reply);
  } else if (apps->isArray()) {
    candidates = *apps->array();
  }
  cv::Array kept;
  for (auto& candidate : candidates) {
    const cv::Value* url = candidate.find("app_url");
    // Entries that are not dictionaries, or whose app_url is missing, not a string, or not
    // installable, are dropped.
    if (candidate.isDictionary() && url && url->isString() && IsInstallableAppURL(*url->string())) {
      kept.push_back(std::move(candidate));
    }
  }
  // Every key other than "apps" is copied unchanged, and "apps" is always set, even to an empty
  // list.
  cv::Value filtered = reply;
  filtered["apps"] = cv::Value(std::move(kept));
  return filtered;
}

}  // namespace hv
