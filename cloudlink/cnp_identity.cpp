/*
 * Builds the two identity values and turns them into the dictionaries sent to the cloud and into
 * log descriptions. Absent members are left out of the dictionaries, while descriptions print
 * "(null)" for them; the user id shows only whether it is set.
 */
#include "cloudlink/cnp_identity.h"

#include "platform/core/format.h"

namespace {

// Writes the key only when the value is present, so an unset member leaves no key at all instead
// of a null entry.
void PutIfPresent(cv::Value& dictionary, std::string_view key, const std::optional<std::string>& value) {
  if (value) dictionary[key] = *value;
}

std::string OrNull(const std::optional<std::string>& value) { return value ? *value : "(null)"; }

}  // namespace

CNPSource CNPSource::sourceWithAppID(std::optional<std::string> appID, std::optional<std::string> deviceID,
                                     std::optional<std::string> userID) {
  CNPSource source;
  source.appID_ = std::move(appID);
  source.deviceID_ = std::move(deviceID);
  source.userID_ = std::move(userID);
  return source;
}

cv::Value CNPSource::dictionaryValue() const {
  cv::Value value(cv::Dictionary{});
  PutIfPresent(value, "app_id", appID_);
  PutIfPresent(value, "device_id", deviceID_);
  PutIfPresent(value, "user_id", userID_);
  return value;
}

CNPDestination CNPDestination::destinationWithAppID(std::optional<std::string> appID,
                                                    std::optional<std::string> deviceID) {
  CNPDestination destination;
  destination.appID_ = std::move(appID);
  destination.deviceID_ = std::move(deviceID);
  return destination;
}

cv::Value CNPDestination::dictionaryValue() const {
  cv::Value value(cv::Dictionary{});
  PutIfPresent(value, "app_id", appID_);
  PutIfPresent(value, "device_id", deviceID_);
  return value;
}

std::string Describe(const CNPSource& source) {
  // The user id text is never passed to Format; only whether it is present is shown.
  return cv::Format("<CNPSource app: %@, device: %@, user: %@>", OrNull(source.appID()), OrNull(source.deviceID()),
                    source.userID() ? "<set>" : "(null)");
}

std::string Describe(const CNPDestination& destination) {
  return cv::Format("<CNPDestination app: %@, device: %@>", OrNull(destination.appID()),
                    OrNull(destination.deviceID()));
}
