// The two XPC interfaces of the credentials daemon, shared by the daemon and its client.
//
// The public service only reads and the internal service only writes, so a peer given one cannot
// call the other's method.
#pragma once

#include <optional>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/xpc/method.h"
#include "platform/xpc/protocol.h"

// getCredentialsWithReply: (reply: credentials or nil, error or nil)
inline const cv::xpc::Method<cv::xpc::Reply<std::optional<cv::Dictionary>, std::optional<HVError>>>
    kHVGetCredentialsMethod{"getCredentialsWithReply:"};
// setCredentials:reply: (credentials, nil deletes; reply: success, error or nil)
inline const cv::xpc::Method<std::optional<cv::Dictionary>, cv::xpc::Reply<bool, std::optional<HVError>>>
    kHVSetCredentialsMethod{"setCredentials:reply:"};

inline const cv::xpc::Protocol kHVXPCCredentials("HVXPCCredentials", {kHVGetCredentialsMethod});
inline const cv::xpc::Protocol kHVXPCCredentialsInternal("HVXPCCredentialsInternal", {kHVSetCredentialsMethod});

// The services and the keychain item under the system's own name prefix.
inline constexpr std::string_view kHVCredentialsServiceName = "com.corvane.agent-credentials";
inline constexpr std::string_view kHVCredentialsInternalServiceName = "com.corvane.agent-credentials-internal";
inline constexpr std::string_view kHVCredentialsKeychainItem = "com.corvane.connect-login";
