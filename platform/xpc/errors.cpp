/*
 * Builds the errors the XPC layer hands to callers for a service's connections: each carries the
 * Cocoa error domain, one of the connection codes declared alongside, and a description that names
 * the service.
 */
#include "platform/xpc/errors.h"

#include "platform/core/format.h"

namespace cv::xpc {

namespace {

// Every error here shares this domain, so callers tell the kinds apart by code alone.
HVError Make(int64_t code, std::string description) {
  return HVError::WithDescription(std::string(kHVCocoaErrorDomain), code, std::move(description));
}

}  // namespace

HVError InterruptedError(std::string_view serviceName) {
  return Make(kConnectionInterrupted, Format("The connection to service named %@ was interrupted.", serviceName));
}

HVError InvalidError(std::string_view serviceName) {
  return Make(kConnectionInvalid, Format("The connection to service named %@ was invalidated.", serviceName));
}

HVError ReplyInvalidError(std::string_view serviceName, std::string_view reason) {
  return Make(kConnectionReplyInvalid,
              Format("The message to service named %@ could not be completed: %@", serviceName, reason));
}

}  // namespace cv::xpc
