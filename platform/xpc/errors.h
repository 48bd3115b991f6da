// The errors that callers of the XPC layer read: the platform's connection codes in the Cocoa domain.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace cv::xpc {

// NSXPCConnectionInterrupted: the peer went away; the connection may be used again.
inline constexpr int64_t kConnectionInterrupted = 4097;
// NSXPCConnectionInvalid: the connection is dead (invalidated by either side, refused, no such service).
inline constexpr int64_t kConnectionInvalid = 4099;
// NSXPCConnectionReplyInvalid: the message or its reply could not be carried or was refused by the peer.
inline constexpr int64_t kConnectionReplyInvalid = 4101;

HVError InterruptedError(std::string_view serviceName);
HVError InvalidError(std::string_view serviceName);
HVError ReplyInvalidError(std::string_view serviceName, std::string_view reason);

}  // namespace cv::xpc
