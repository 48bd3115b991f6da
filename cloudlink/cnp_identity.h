// Sender and receiver identities of cloud requests and of the push channel. Plain values: copying
// one hands over a snapshot, never a shared object.
#pragma once

#include <optional>
#include <string>

#include "platform/core/value.h"

class CNPSource {
 public:
  CNPSource() = default;
  static CNPSource sourceWithAppID(std::optional<std::string> appID, std::optional<std::string> deviceID,
                                   std::optional<std::string> userID);

  const std::optional<std::string>& appID() const { return appID_; }
  const std::optional<std::string>& deviceID() const { return deviceID_; }
  const std::optional<std::string>& userID() const { return userID_; }

  // {"app_id", "device_id", "user_id"}, absent members left out.
  cv::Value dictionaryValue() const;

  bool operator==(const CNPSource&) const = default;

 private:
  std::optional<std::string> appID_;
  std::optional<std::string> deviceID_;
  std::optional<std::string> userID_;
};

class CNPDestination {
 public:
  CNPDestination() = default;
  static CNPDestination destinationWithAppID(std::optional<std::string> appID, std::optional<std::string> deviceID);

  const std::optional<std::string>& appID() const { return appID_; }
  const std::optional<std::string>& deviceID() const { return deviceID_; }

  // {"app_id", "device_id"}, absent members left out.
  cv::Value dictionaryValue() const;

  bool operator==(const CNPDestination&) const = default;

 private:
  std::optional<std::string> appID_;
  std::optional<std::string> deviceID_;
};

// "%@" descriptions; user ids are credentials and are never printed.
std::string Describe(const CNPSource& source);
std::string Describe(const CNPDestination& destination);
