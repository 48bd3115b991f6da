/*
 * Implements HVError: constructors that fill the user-info dictionary, and a description that
 * falls back from the stored text to strerror for POSIX codes and to a generic domain-and-code
 * sentence otherwise. Describe prints an error and, recursively, its chain of underlying errors.
 */
#include "platform/core/error.h"

#include <cstring>

#include "platform/core/format.h"

HVError::HVError(std::string domain, int64_t code, cv::Dictionary userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

HVError HVError::WithDescription(std::string domain, int64_t code, std::string description) {
  return HVError(std::move(domain), code, {{std::string(kHVLocalizedDescriptionKey), std::move(description)}});
}

HVError HVError::Posix(int code, std::string_view path) {
  HVError error(std::string(kHVPOSIXErrorDomain), code);
  // An empty path adds no kHVFilePathErrorKey entry.
  if (!path.empty()) error.userInfo_[std::string(kHVFilePathErrorKey)] = std::string(path);
  return error;
}

std::string HVError::localizedDescription() const {
  auto it = userInfo_.find(kHVLocalizedDescriptionKey);
  // A description stored under the key wins only when it is a string.
  if (it != userInfo_.end() && it->second.isString()) return *it->second.string();
  if (domain_ == kHVPOSIXErrorDomain) {
    return "The operation couldn’t be completed. " + std::string(std::strerror(static_cast<int>(code_)));
  }
  return cv::Format("The operation couldn’t be completed. (%@ error %ld.)", domain_, code_);
}

HVError& HVError::setUnderlyingError(const HVError& error) {
  // Stored behind a shared pointer to const, so copies of the wrapping error share one underlying
  // error.
  underlying_ = std::make_shared<const HVError>(error);
  return *this;
}

std::string Describe(const HVError& error) {
  std::string info;
  for (const auto& [key, value] : error.userInfo()) {
    if (!info.empty()) info += ", ";
    info += key + "=" + cv::Describe(value);
  }
  if (const HVError* underlying = error.underlyingError()) {
    if (!info.empty()) info += ", ";
    // Recurses through Describe, so each nested underlying error is printed inside its parent's
    // UserInfo.
    info += std::string(kHVUnderlyingErrorKey) + "=" + Describe(*underlying);
  }
  return cv::Format("Error Domain=%@ Code=%ld \"%@\" UserInfo={%@}", error.domain(), error.code(),
                    error.localizedDescription(), info);
}
