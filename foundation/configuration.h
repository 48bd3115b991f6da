// The program's version numbers and its private configuration: the "_Configuration" dictionary
// that the build embeds in the main bundle's information dictionary.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/value.h"

class HVConfiguration {
 public:
  HVConfiguration() = delete;

  // CFBundleVersion, four dot-separated numbers such as "1.3.0.25"; nullopt when absent.
  static std::optional<std::string> version();
  // CFBundleShortVersionString.
  static std::optional<std::string> shortVersion();

  // The "_Configuration" dictionary, read once per process on first use; nullptr when the
  // information dictionary has none (or holds something other than a dictionary there).
  static const cv::Dictionary* getConfiguration();

  // The configuration's value for the key when it has exactly the expected type, else nullptr:
  // the only reader of configuration values, so a wrongly typed entry reads as absent. The
  // pointer stays valid for the life of the process.
  static const cv::Value* valueForKey(std::string_view key, cv::Value::Type type);
};
