/*
 * Turns a cloud reply body into either its result value or an HVError. Text that is not JSON, and
 * JSON of the wrong shape, become CNPTransportErrorDomain bad-reply errors whose descriptions
 * start with "Invalid reply from the cloud:". A well-formed "error" object becomes a
 * CNPServiceErrorDomain error carrying the cloud's own code.
 */
#include "cloudlink/reply_decoding.h"

#include "cloudlink/cnp_error.h"
#include "platform/core/format.h"
#include "platform/serialization/json.h"

HVError CloudTransportError(int code, const std::string& description) {
  return HVError::WithDescription(std::string(CNPTransportErrorDomain), code, description);
}

namespace {

// This always returns nullopt, so each caller can write return BadReply(...) in a single step.
std::optional<cv::Value> BadReply(HVError* error, const std::string& problem) {
  HVSetError(error, CloudTransportError(kCNPTransportErrorBadReply, "Invalid reply from the cloud: " + problem));
  return std::nullopt;
}

}  // namespace

std::optional<cv::Value> DecodeCloudReply(std::string_view body, HVError* error) {
  HVError parseError;
  auto reply = cv::json::Parse(body, &parseError);
  if (!reply) {
    // The parser's own error is kept as the underlying error, so the reason the JSON failed is not
    // lost.
    HVError failure = CloudTransportError(kCNPTransportErrorBadReply, "Invalid reply from the cloud: not JSON");
    failure.setUnderlyingError(parseError);
    HVSetError(error, std::move(failure));
    return std::nullopt;
  }
  if (!reply->isDictionary()) return BadReply(error, "not a JSON object");

  // "error" is checked before "result", so a reply that carries both gives the service error.
  if (const cv::Value* failure = reply->find("error")) {
    const cv::Value* code = failure->find("code");
    // The code must be a number. A boolean is refused by its own check, so {"code": true} is a bad
    // reply, as is a code given as a string.
    if (!failure->isDictionary() || !code || !(code->isInteger() || code->isReal()) || code->isBool()) {
      return BadReply(error, "malformed \"error\"");
    }
    const int64_t number = code->integerValue();
    const cv::Value* message = failure->find("message");
    // A missing, non-string or empty message falls back to a generated text, e.g. "The cloud
    // service failed with code 32004.".
    std::string description = message && message->isString() && !message->string()->empty()
                                  ? *message->string()
                                  : cv::Format("The cloud service failed with code %lld.", number);
    HVError serviceError = HVError::WithDescription(std::string(CNPServiceErrorDomain), number, description);
    // "data" goes into the user info only when it is present and not null, so an explicit null
    // leaves no "data" key.
    if (const cv::Value* data = failure->find("data"); data && !data->isNull()) {
      serviceError.userInfo()[std::string(kCNPServiceErrorDataKey)] = *data;
    }
    HVSetError(error, std::move(serviceError));
    return std::nullopt;
  }

  const cv::Value* result = reply->find("result");
  if (!result) return BadReply(error, "neither \"result\" nor \"error\"");
  // Strings, numbers and null are refused as results; only an object or an array passes.
  if (!result->isDictionary() && !result->isArray()) return BadReply(error, "\"result\" is not an object or array");
  return *result;
}
