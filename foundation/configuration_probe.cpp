// Test helper: prints what HVConfiguration answers in this process, as an XML property list.
// Arguments are pairs of a key and a type name ("string", "integer", "dictionary", ...); the
// values found for them are listed under "values".
#include <cstdio>
#include <map>
#include <string>

#include "foundation/configuration.h"
#include "platform/serialization/property_list.h"

int main(int argc, char** argv) {
  static const std::map<std::string, cv::Value::Type> kTypes = {
      {"bool", cv::Value::Type::Bool},     {"integer", cv::Value::Type::Integer},
      {"real", cv::Value::Type::Real},     {"string", cv::Value::Type::String},
      {"data", cv::Value::Type::Data},     {"date", cv::Value::Type::Date},
      {"array", cv::Value::Type::Array},   {"dictionary", cv::Value::Type::Dictionary},
  };
  cv::Value report = cv::Value::Dict({{"values", cv::Value::Dict()}});
  if (auto version = HVConfiguration::version()) report["version"] = *version;
  if (auto shortVersion = HVConfiguration::shortVersion()) report["shortVersion"] = *shortVersion;
  if (const cv::Dictionary* configuration = HVConfiguration::getConfiguration()) {
    report["configuration"] = *configuration;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    auto type = kTypes.find(argv[i + 1]);
    if (type == kTypes.end()) return 2;
    if (const cv::Value* value = HVConfiguration::valueForKey(argv[i], type->second)) report["values"][argv[i]] = *value;
  }
  auto bytes = cv::plist::Serialize(report, cv::plist::Format::XML);
  if (!bytes) return 1;
  std::fwrite(bytes->data(), 1, bytes->size(), stdout);
  return 0;
}
