// The agent's typed cloud services on top of the cloud library's request object: one function per
// service, with its message, its own source where the service needs one, and the shape of its
// reply checked. Shared by cvagentd and cvuninstaller.
//
// Every function blocks for the request (and its retries) and returns nullopt with the library's
// error, or error -1 in CNPServiceErrorDomain for a reply of the wrong shape.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cloudlink/cnp_request.h"
#include "platform/core/error.h"
#include "platform/core/value.h"

namespace hv {

// The code the agent reports for replies of the wrong shape, in CNPServiceErrorDomain.
inline constexpr int kCloudReplyShapeError = -1;

// How the retry loops wait (seconds). Tests replace it; an empty function restores sleeping.
using CloudRetryPause = std::function<void(unsigned seconds)>;
void setCloudRetryPause(CloudRetryPause pause);

// connect/user_info getInfo: the account information as returned.
std::optional<cv::Value> getInfoWithError(CNPRequest& request, HVError* error);

// connect/app_bootstrap retrieve: the reply dictionary with its "apps" filtered to installable
// records (FilterBootstrapReply).
std::optional<cv::Value> retrieve(CNPRequest& request, const std::string& bootstrapToken, HVError* error);

// connect/ping ping.
std::optional<cv::Value> pingWithAgentVersion(CNPRequest& request, const std::string& agentVersion,
                                              const std::string& systemVersion, HVError* error);

// connect/device_mgmt set_device_accounts. A null `accounts`, or no device id in the request's
// source, fails with POSIX error 22 and sends nothing.
std::optional<cv::Value> setDeviceAccounts(CNPRequest& request, const cv::Value& accounts, HVError* error);

// connect/app_mgmt register_agent: the device identifier. Two attempts, each failed one followed
// by a 30-second pause.
std::optional<std::string> registerAgentUsingUserToken(CNPRequest& request, const std::string& userToken,
                                                       const std::optional<std::string>& bootstrapToken,
                                                       HVError* error);

// connect/app_mgmt report_app_state: state is sent as 1 when non-zero, else 0; a missing version as "".
std::optional<cv::Value> reportApp(CNPRequest& request, const std::string& appID, int64_t state,
                                   const std::optional<std::string>& version, const std::string& result,
                                   HVError* error);

// connect/app_mgmt list_apps: the reply as returned (expected: an array of application records).
std::optional<cv::Value> listAppsWithError(CNPRequest& request, HVError* error);

// connect/login connect: the user token. `isAnonymous` (optional) receives the reply's "anonymous".
// Three attempts, each failed one followed by a 3-second pause.
std::optional<std::string> connectUsingLoginToken(CNPRequest& request, const std::string& loginToken, bool useOAuth,
                                                  bool* isAnonymous, HVError* error);

// The bootstrap reply with "apps" replaced by the records whose "app_url" is a file, http or https
// URL. A reply without "apps" counts as a list holding the reply itself.
cv::Value FilterBootstrapReply(const cv::Value& reply);
// A text that parses as a URL and is a file URL or has the scheme http or https.
bool IsInstallableAppURL(std::string_view text);

}  // namespace hv
