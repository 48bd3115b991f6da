/*
 * Turns an HVError into a dictionary of domain, code and userInfo, nesting any underlying error
 * under its own key by recursion, and rebuilds it with strict shape checks. Both directions start
 * at depth 0 and fail once depth passes kMaxErrorDepth, so a chain of at most 17 errors (depths 0
 * to 16) crosses.
 */
#include "platform/xpc/argument_codec.h"

namespace cv::xpc {

namespace {

constexpr std::string_view kDomain = "domain";
constexpr std::string_view kCode = "code";
constexpr std::string_view kUserInfo = "userInfo";
constexpr std::string_view kUnderlying = "underlyingError";
// An error wrapping errors deeper than this is refused rather than recursed into.
constexpr int kMaxErrorDepth = 16;

bool EncodeError(const HVError& error, Value& out, int depth) {
  if (depth > kMaxErrorDepth) return false;
  Value encoded = Value::Dict({{std::string(kDomain), error.domain()},
                               {std::string(kCode), error.code()},
                               {std::string(kUserInfo), error.userInfo()}});
  if (const HVError* underlying = error.underlyingError()) {
    Value inner;
    // A failure at any depth fails the whole encoding, and `out` is left untouched because it is
    // only assigned at the end.
    if (!EncodeError(*underlying, inner, depth + 1)) return false;
    encoded[kUnderlying] = std::move(inner);
  }
  out = std::move(encoded);
  return true;
}

bool DecodeError(const Value& value, HVError& out, int depth) {
  if (depth > kMaxErrorDepth || !value.isDictionary()) return false;
  const Value* domain = value.find(kDomain);
  const Value* code = value.find(kCode);
  const Value* userInfo = value.find(kUserInfo);
  const Value* underlying = value.find(kUnderlying);
  if (!domain || !domain->isString() || !code || !code->isInteger() || !userInfo || !userInfo->isDictionary()) {
    return false;
  }
  // Refuses extra keys. For example, the three required keys plus an unknown key give size 4 with
  // no underlying error, so decoding fails.
  if (value.size() != (underlying ? 4u : 3u)) return false;
  HVError error(*domain->string(), *code->integer(), *userInfo->dictionary());
  if (underlying) {
    HVError inner;
    // As with encoding, a bad inner error rejects the whole value, and `out` keeps its old
    // contents.
    if (!DecodeError(*underlying, inner, depth + 1)) return false;
    error.setUnderlyingError(inner);
  }
  out = std::move(error);
  return true;
}

}  // namespace

bool ArgumentCodec<HVError>::Encode(const HVError& error, Value& out) { return EncodeError(error, out, 0); }

bool ArgumentCodec<HVError>::Decode(const Value& value, HVError& out) { return DecodeError(value, out, 0); }

}  // namespace cv::xpc
