// The error object of the suite: a domain, an integer code, a user-info dictionary with a localized
// description and, where one error wraps another, the underlying error.
//
// Operations return false or an empty result and fill an optional `HVError*` out-parameter; nothing
// is thrown across a subsystem boundary.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/value.h"

inline constexpr std::string_view kHVPOSIXErrorDomain = "NSPOSIXErrorDomain";
inline constexpr std::string_view kHVOSStatusErrorDomain = "NSOSStatusErrorDomain";
inline constexpr std::string_view kHVCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::string_view kHVLocalizedDescriptionKey = "NSLocalizedDescription";
inline constexpr std::string_view kHVUnderlyingErrorKey = "NSUnderlyingError";
inline constexpr std::string_view kHVFilePathErrorKey = "NSFilePath";

class HVError {
 public:
  HVError() = default;
  HVError(std::string domain, int64_t code, cv::Dictionary userInfo = {});

  // An error whose user info holds just a localized description.
  static HVError WithDescription(std::string domain, int64_t code, std::string description);
  // A POSIX-domain error for an errno value, optionally naming the file it concerns.
  static HVError Posix(int code, std::string_view path = {});

  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  const cv::Dictionary& userInfo() const { return userInfo_; }
  cv::Dictionary& userInfo() { return userInfo_; }

  // The user info's description, else the platform's generic text for the domain and code.
  std::string localizedDescription() const;

  const HVError* underlyingError() const { return underlying_.get(); }
  HVError& setUnderlyingError(const HVError& error);

  bool is(std::string_view domain, int64_t code) const { return domain_ == domain && code_ == code; }

 private:
  std::string domain_;
  int64_t code_ = 0;
  cv::Dictionary userInfo_;
  std::shared_ptr<const HVError> underlying_;
};

// "Error Domain=<domain> Code=<code> "<description>" UserInfo={...}", as "%@" prints an error.
std::string Describe(const HVError& error);

// Fills an optional out-parameter.
inline void HVSetError(HVError* out, HVError error) {
  if (out) *out = std::move(error);
}
