// Turns the cloud's JSON replies into values or errors (the reply shapes are in PROTOCOL.md).
#pragma once

#include <optional>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/value.h"

// {"result": dictionary or array} gives the result; {"error": {"code": n, "message": s, "data": v}}
// gives nullopt with a CNPServiceErrorDomain error (description = message, user info "data" = v);
// anything else is a transport error kCNPTransportErrorBadReply.
std::optional<cv::Value> DecodeCloudReply(std::string_view body, HVError* error);

// A CNPTransportErrorDomain error with a description.
HVError CloudTransportError(int code, const std::string& description);
