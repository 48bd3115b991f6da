/*
 * Sets up the cloud request library and enrols the device from a bootstrap token. SetupCloudlink
 * loads the library with its configuration under the root, sets a 60-second timeout on the shared
 * CNPRequest and installs a handler that forwards invalid-credential events to the main queue.
 * GetUserTokenFromBootstrap and GetDeviceIdentifier both send their requests through that shared
 * CNPRequest. The bootstrap reply's apps become two files: per-app data keyed by app_id, plus an
 * "extra" entry, in Bootstrap.plist, and a list of module descriptors in Required.plist. The
 * reply's user token is then what GetDeviceIdentifier uses to register the agent.
 */
#include "agent/cloud_setup.h"

#include "agent/agent_paths.h"
#include "agent/cloud_credentials.h"
#include "agent/cloud_requests.h"
#include "agent/credentials_flow.h"
#include "cloudlink/cnp_initialize.h"
#include "cloudlink/cnp_request.h"
#include "foundation/log.h"
#include "platform/core/root_path.h"
#include "platform/runloop/main_queue.h"
#include "platform/serialization/property_list.h"

using cv::RootPath;

namespace {

// RootPath resolves these absolute paths against the current root, which lets the tests run
// against a temporary folder.
constexpr const char* kCloudlinkLibrary = "/Library/Corvane/Hub/Agent/libhvnc.so";
constexpr const char* kCloudlinkConfiguration = "/Library/Corvane/Hub/Agent/hvnc.ini";
constexpr const char* kCloudlinkClientID = "7b1e4c2a-9d3f-4e8b-a6c5-1f2e3d4c5b6a";
// 60000 ms is one minute, applied to every request made through the shared CNPRequest.
constexpr unsigned kCloudRequestTimeout = 60000;  // milliseconds

// Copies `key` of `from` into `to` under `as` when present; the cloud may leave any field out or
// send null, which a property list cannot hold.
void CopyIfPresent(const cv::Value& from, std::string_view key, cv::Value& to, std::string_view as) {
  const cv::Value* value = from.find(key);
  // A key that is absent and a key whose value is null are treated alike, so the destination key
  // is simply not created.
  if (value && !value->isNull()) to[as] = *value;
}

void SavePropertyList(const std::string& path, const cv::Value& contents) {
  const bool saved = cv::plist::WriteFile(path, contents);
  // The result is only logged as 1 or 0, so a failed write does not stop enrolment or change the
  // return value.
  HVLogInfo("Save %@: %d", path, saved ? 1 : 0);
}

}  // namespace

bool SetupCloudlink() {
  const std::string library = RootPath(kCloudlinkLibrary);
  const std::string configuration = RootPath(kCloudlinkConfiguration);
  HVLogInfo("Using hvnc library: %@", library);
  HVLogInfo("Using hvnc config: %@", configuration);
  HVLogInfo("Using hvnc client id: %@", kCloudlinkClientID);
  HVError error;
  // HVLogCloudlinkMessage is the library's log callback. On failure the timeout and the handler
  // are never installed.
  if (!CNPInitialize(library, configuration, kCloudlinkClientID, &error, HVLogCloudlinkMessage)) {
    HVLogError("Initialize CNPCloudlink.framework: %@", error);
    return false;
  }
  CNPRequest::sharedInstance().setTimeout(kCloudRequestTimeout);
  // The handler may run on any thread that made a request; the clearing belongs to the main thread.
  hv::setInvalidCredentialsHandler([] { cv::PostToMainQueue(InvalidCredentialsHandler); });
  return true;
}

std::optional<std::string> GetUserTokenFromBootstrap(const std::string& bootstrapToken) {
  HVError error;
  // Returning here writes neither file, which is how an unknown token leaves the disk untouched.
  std::optional<cv::Value> reply = hv::retrieve(CNPRequest::sharedInstance(), bootstrapToken, &error);
  if (!reply) {
    HVLogError("Failed [connect/app_bootstrap - retrieve]: %@", error);
    return std::nullopt;
  }

  // Bootstrap.plist maps each app_id to its app_data. The "extra" key is assigned after the loop,
  // so it replaces an app whose id is "extra".
  cv::Value bootstrap = cv::Value(cv::Dictionary{});
  cv::Value required = cv::Value(cv::Array{});
  // When "apps" is missing or is not an array, both files are still written: Bootstrap.plist with
  // only "extra" and Required.plist as an empty list.
  if (const cv::Value* apps = reply->find("apps"); apps && apps->isArray()) {
    for (const cv::Value& app : *apps->array()) {
      const cv::Value* appID = app.find("app_id");
      // Property-list keys are strings; a record without a usable identifier cannot be installed.
      if (!appID || !appID->isString()) continue;
      // An app with null or missing app_data gets no Bootstrap.plist entry but is still added to
      // Required.plist below.
      CopyIfPresent(app, "app_data", bootstrap, *appID->string());
      cv::Value module = cv::Value(cv::Dictionary{});
      // The cloud's field names are renamed to the module keys, for example product_name to name
      // and app_url to url. Absent fields are omitted rather than set empty.
      CopyIfPresent(app, "app_id", module, "id");
      CopyIfPresent(app, "product_name", module, "name");
      CopyIfPresent(app, "app_version", module, "version");
      CopyIfPresent(app, "app_url", module, "url");
      CopyIfPresent(app, "md5", module, "md5");
      CopyIfPresent(app, "download_type", module, "download_type");
      CopyIfPresent(app, "install_type", module, "install_type");
      required.push_back(std::move(module));
    }
  }
  cv::Value extra = cv::Value(cv::Dictionary{});
  CopyIfPresent(*reply, "service_id", extra, "service_id");
  CopyIfPresent(*reply, "login_url", extra, "login_url");
  bootstrap["extra"] = std::move(extra);

  // Both files are written before the user token is checked, so a reply without a token still
  // leaves them on disk.
  SavePropertyList(RootPath(agent_paths::kBootstrapFile), bootstrap);
  SavePropertyList(RootPath(agent_paths::kRequiredFile), required);

  const cv::Value* userToken = reply->find("user_token");
  // A missing or non-string user_token gives nullopt, even though the files have already been
  // saved.
  if (!userToken || !userToken->isString()) return std::nullopt;
  return *userToken->string();
}

std::optional<std::string> GetDeviceIdentifier(const std::optional<std::string>& userToken,
                                               const std::optional<std::string>& bootstrapToken) {
  if (!userToken) return std::nullopt;
  HVLogInfo("Obtaining device identifier..");
  HVError error;
  std::optional<std::string> device =
      hv::registerAgentUsingUserToken(CNPRequest::sharedInstance(), *userToken, bootstrapToken, &error);
  if (!device) HVLogError("Failed [app_mgmt - register_agent]: %@", error);
  return device;
}
