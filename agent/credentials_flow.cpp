/*
 * Decides which credentials the agent uses and what follows from them. At start-up
 * ResolveCredentials adopts the bootstrap's token and device, or keeps the stored ones and
 * re-registers the device once per boot, then stores them and sets the request source.
 * CheckCredentials then either calls OnCredentialsAvailable or launches the login app.
 * OnCredentialsAvailable re-reads the stored credentials, points the request layer and the push
 * listener at them, resets the task timers for a new user and releases them.
 * InvalidCredentialsHandler undoes this. All four share the credentials service, AgentState() and
 * the shared CNPRequest.
 */
#include "agent/credentials_flow.h"

#include "accounts/credentials_service.h"
#include "agent/agent_paths.h"
#include "agent/agent_state.h"
#include "agent/cloud_setup.h"
#include "agent/login_launch.h"
#include "cloudlink/cnp_events_listener.h"
#include "cloudlink/cnp_request.h"
#include "foundation/log.h"
#include "foundation/system_info.h"
#include "platform/bundle/bundle.h"
#include "platform/core/root_path.h"
#include "platform/defaults/defaults.h"
#include "platform/fs/files.h"
#include "platform/serialization/property_list.h"

using cv::RootPath;

namespace {

constexpr const char* kBootTimeKey = "com.corvane.boot-time";

// Stored credentials count when "token" and "device" are both strings.
struct Identity {
  std::string token;
  std::string device;
};

// Either key missing or not a string gives nullopt. For example, a string token with a numeric
// device is rejected.
std::optional<Identity> IdentityOf(const std::optional<cv::Dictionary>& credentials) {
  if (!credentials) return std::nullopt;
  auto token = credentials->find("token");
  auto device = credentials->find("device");
  if (token == credentials->end() || device == credentials->end()) return std::nullopt;
  if (!token->second.isString() || !device->second.isString()) return std::nullopt;
  return Identity{*token->second.string(), *device->second.string()};
}

std::string MainBundleIdentifier() { return cv::Bundle::Main().bundleIdentifier(); }

}  // namespace

void ResolveCredentials(const std::optional<std::string>& bootstrapUserToken,
                        const std::optional<std::string>& bootstrapDevice) {
  HVAgentState& state = AgentState();
  HVCredentialsService& service = HVCredentialsService::sharedService();
  cv::Dictionary credentials;
  std::optional<Identity> identity;

  // Both values are needed. A bootstrap user token without a device falls through to the stored
  // credentials.
  if (bootstrapUserToken && bootstrapDevice) {
    state.newUser = true;
    identity = Identity{*bootstrapUserToken, *bootstrapDevice};
  } else {
    // A read failure is treated like an empty dictionary, so the next line returns without setting
    // the source or newUser.
    credentials = service.getCredentialsWithError().value_or(cv::Dictionary{});
    identity = IdentityOf(credentials);
    if (!identity) return;
    cv::Defaults& defaults = cv::Defaults::Standard();
    const int64_t bootTime = GetBootTime();
    // The new boot time is saved before registering, so a failed registration is not retried until
    // the next boot.
    if (defaults.integerForKey(kBootTimeKey) < bootTime) {
      defaults.setInteger(bootTime, kBootTimeKey);
      defaults.synchronize();
      std::optional<std::string> device = GetDeviceIdentifier(identity->token, std::nullopt);
      // A failed registration keeps the stored device. Only a different identifier replaces it and
      // marks the user as new.
      if (device && *device != identity->device) {
        identity->device = *device;
        state.newUser = true;
      }
    }
  }

  // On the stored path any other keys in the stored dictionary are kept and only token and device
  // are overwritten. On the bootstrap path the dictionary starts empty.
  credentials["token"] = identity->token;
  credentials["device"] = identity->device;
  service.setCredentials(credentials);
  CNPRequest::sharedInstance().setSource(
      CNPSource::sourceWithAppID(MainBundleIdentifier(), identity->device, identity->token));
}

void OnCredentialsAvailable(bool newUser) {
  HVLogInfo("Perform agent setup. New user: %@", newUser ? "YES" : "NO");
  // Credentials are read again rather than passed in. When they are missing or malformed, setup
  // stops here and the task timers stay held.
  std::optional<Identity> identity = IdentityOf(HVCredentialsService::sharedService().getCredentialsWithError());
  if (!identity) return;

  const std::string bundleIdentifier = MainBundleIdentifier();
  const CNPSource source = CNPSource::sourceWithAppID(bundleIdentifier, identity->device, identity->token);
  CNPRequest::sharedInstance().setSource(source);
  CNPEventsListener& listener = CNPEventsListener::sharedInstance();
  // The listener is stopped before it is reconfigured so that it restarts with the new source. A
  // start failure is only logged and setup continues.
  listener.stop();
  listener.setSource(source);
  listener.setDestination(CNPDestination::destinationWithAppID(bundleIdentifier, identity->device));
  HVError error;
  if (!listener.startWithError(&error)) HVLogError("Failed starting push events listener: %@", error);

  if (newUser) {
    // A new account runs its daily tasks at once.
    cv::Defaults& defaults = cv::Defaults::Standard();
    for (const char* key : {"com.corvane.timer-commands", "com.corvane.timer-ping", "com.corvane.timer-apps",
                            "com.corvane.timer-account"}) {
      defaults.setDouble(0, key);
    }
    defaults.synchronize();
  }

  // Timers are released after the new-user reset has been synchronised, so they see the zeroed
  // values.
  AgentState().releaseTaskTimers();
}

void CheckCredentials() {
  HVError error;
  std::optional<cv::Dictionary> credentials = HVCredentialsService::sharedService().getCredentialsWithError(&error);
  if (HasCredentials(credentials)) {
    HVLogInfo("Credentials found.");
    // newUser is whatever ResolveCredentials left in AgentState() during start-up.
    OnCredentialsAvailable(AgentState().newUser);
    return;
  }
  // An error with an empty domain is logged as null, as there is nothing to describe.
  HVLogWarn("Credentials not found: %@", error.domain().empty() ? nullptr : &error);

  std::optional<cv::Value> loginLink;
  std::optional<cv::Value> bootstrap = cv::plist::ReadFile(RootPath(agent_paths::kBootstrapFile));
  const cv::Value* extra = bootstrap ? bootstrap->find("extra") : nullptr;
  if (extra && extra->isDictionary()) {
    HVLogInfo("Loaded extra data from bootstrap");
    // login_url is kept whatever its type and is only checked for being a string in the decision
    // below.
    if (const cv::Value* link = extra->find("login_url")) loginLink = *link;
  }
  HVLogInfo("Login link: %@", loginLink);

  // A bootstrap install with a string login link launches the login app with "-bootstrap".
  // Otherwise it is launched only when no modules are installed, and in all other cases nothing is
  // launched.
  if (AgentState().bootstrapInstalled && loginLink && loginLink->isString()) {
    HVLogInfo("Launch login app with custom login link");
    LaunchHubLoginAsConsoleUser(std::vector<std::string>{"-bootstrap"});
  } else if (!HasInstalledModules()) {
    HVLogInfo("Launch login app since no modules were found");
    LaunchHubLoginAsConsoleUser(std::nullopt);
  }
}

void InvalidCredentialsHandler() {
  HVLogError("[invalidCredentialsHandler]: Clearing user credentials..");
  HVCredentialsService& service = HVCredentialsService::sharedService();
  HVError error;
  // If the credentials cannot be deleted, the handler stops here and leaves the timers, source and
  // listener as they were.
  if (!service.deleteCredentialsWithError(&error)) {
    HVLogError("[invalidCredentialsHandler]: Could not delete credentials: %@", error);
    return;
  }
  // Failing to remove the cached account file is logged but does not stop the teardown.
  if (!cv::fs::RemoveItem(RootPath(agent_paths::kAccountFile), &error)) {
    HVLogError("[invalidCredentialsHandler]: Could not delete cached user info: %@", error);
  }
  AgentState().releaseTaskTimers();
  CNPRequest::sharedInstance().setSource(std::nullopt);
  CNPEventsListener::sharedInstance().stop();
  // This second delete ignores its result. The earlier one already succeeded.
  service.deleteCredentialsWithError();
  if (!HasInstalledModules()) LaunchHubLoginAsConsoleUser(std::nullopt);
}
