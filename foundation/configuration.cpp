/*
 * Reads the program's version strings and its "_Configuration" dictionary from the main bundle's
 * information dictionary. getConfiguration caches the dictionary pointer once per process, and
 * valueForKey looks keys up in that cached dictionary, treating a wrong type as absent.
 */
#include "foundation/configuration.h"

#include <mutex>

#include "platform/bundle/bundle.h"

namespace {

std::optional<std::string> InfoString(std::string_view key) {
  const cv::Value* value = cv::Bundle::Main().objectForInfoDictionaryKey(key);
  // A version stored as anything but text, such as a number, reads as absent.
  if (!value || !value->isString()) return std::nullopt;
  return *value->string();
}

}  // namespace

std::optional<std::string> HVConfiguration::version() { return InfoString("CFBundleVersion"); }

std::optional<std::string> HVConfiguration::shortVersion() { return InfoString("CFBundleShortVersionString"); }

const cv::Dictionary* HVConfiguration::getConfiguration() {
  static std::once_flag once;
  // Set once, then only read; the main bundle it points into lives as long as the process.
  static const cv::Dictionary* configuration = nullptr;
  // call_once makes every racing first caller wait for the one load and then see the same stored
  // pointer.
  std::call_once(once, [] {
    const cv::Value* value = cv::Bundle::Main().objectForInfoDictionaryKey("_Configuration");
    if (value) configuration = value->dictionary();
  });
  return configuration;
}

const cv::Value* HVConfiguration::valueForKey(std::string_view key, cv::Value::Type type) {
  const cv::Dictionary* configuration = getConfiguration();
  if (!configuration) return nullptr;
  auto it = configuration->find(key);
  if (it == configuration->end() || it->second.type() != type) return nullptr;
  return &it->second;
}
