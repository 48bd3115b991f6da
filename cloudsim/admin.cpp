/*
 * Implements the convenience operations of Admin on top of its virtual call. Each one builds a
 * parameter dictionary, makes a single call, and reduces the reply to a bool, one string field or
 * one array field. Optional filters are left out of the dictionary when they are empty. Failures
 * show up as false, an empty string or an empty array, with the detail in `error` where one is
 * passed.
 */
#include "cloudsim/admin.h"

namespace cloudsim {
namespace {

// Gives an empty array when the call failed, the key is missing or the value is not an array, so a
// failed call looks the same as an empty list.
cv::Array ArrayField(const std::optional<cv::Value>& result, std::string_view key) {
  const cv::Value* value = result ? result->find(key) : nullptr;
  return value && value->isArray() ? *value->array() : cv::Array{};
}

// Uses the same fallback as ArrayField: a failed call, a missing key or a non-string value all
// give an empty string.
std::string StringField(const std::optional<cv::Value>& result, std::string_view key) {
  const cv::Value* value = result ? result->find(key) : nullptr;
  return value && value->isString() ? *value->string() : std::string();
}

}  // namespace

std::string Admin::addAccount(const std::string& email, const std::vector<std::string>& loginTokens, bool anonymous,
                              HVError* error) {
  cv::Array tokens;
  // Login tokens go out as a JSON array under "login_tokens"; an empty vector still sends an empty
  // array.
  for (const auto& token : loginTokens) tokens.emplace_back(token);
  return StringField(
      call("add_account", cv::Value::Dict({{"email", email}, {"login_tokens", tokens}, {"anonymous", anonymous}}),
           error),
      "user_token");
}

bool Admin::assignToAccount(const std::string& account, const cv::Array& records, bool notify, HVError* error) {
  return call("assign", cv::Value::Dict({{"account", account}, {"apps", records}, {"notify", notify}}), error)
      .has_value();
}

// Shares the "assign" operation with assignToAccount; only the key ("device" instead of "account")
// tells the cloud which target is meant.
bool Admin::assignToDevice(const std::string& deviceID, const cv::Array& records, bool notify, HVError* error) {
  return call("assign", cv::Value::Dict({{"device", deviceID}, {"apps", records}, {"notify", notify}}), error)
      .has_value();
}

bool Admin::pushEvent(const std::string& deviceID, const std::string& name, HVError* error) {
  return call("push_event", cv::Value::Dict({{"device", deviceID}, {"name", name}}), error).has_value();
}

std::string Admin::pushCommand(const std::string& deviceID, const std::string& name, const cv::Value& params,
                               HVError* error) {
  cv::Value parameters = cv::Value::Dict({{"device", deviceID}, {"name", name}});
  // A null `params`, the default, leaves the key out instead of sending null.
  if (!params.isNull()) parameters["params"] = params;
  return StringField(call("push_command", parameters, error), "command_id");
}

// No error pointer is passed, so a failed call cannot be told apart from having no recorded
// requests.
cv::Array Admin::requests(const std::string& service, const std::string& method) {
  cv::Value parameters = cv::Dictionary{};
  if (!service.empty()) parameters["service"] = service;
  if (!method.empty()) parameters["method"] = method;
  return ArrayField(call("requests", parameters), "requests");
}

cv::Array Admin::devices(const std::string& account) {
  cv::Value parameters = cv::Dictionary{};
  if (!account.empty()) parameters["account"] = account;
  return ArrayField(call("devices", parameters), "devices");
}

bool Admin::invalidateAccount(const std::string& account, HVError* error) {
  return call("invalidate", cv::Value::Dict({{"account", account}}), error).has_value();
}

bool Admin::removeDevice(const std::string& deviceID, HVError* error) {
  // Uses the same "invalidate" operation as invalidateAccount, keyed by "device" instead.
  return call("invalidate", cv::Value::Dict({{"device", deviceID}}), error).has_value();
}

bool Admin::injectServiceError(const std::string& service, const std::string& method, int64_t dataCode, int64_t count,
                               HVError* error) {
  // The outer code is fixed at 32005 and only "data_code" varies; service and method are added
  // only when non-empty.
  cv::Value rule = cv::Value::Dict({{"kind", "error"}, {"code", 32005}, {"data_code", dataCode}, {"count", count}});
  if (!service.empty()) rule["service"] = service;
  if (!method.empty()) rule["method"] = method;
  return addFault(rule, error);
}

bool Admin::addFault(const cv::Value& rule, HVError* error) { return call("add_fault", rule, error).has_value(); }

bool Admin::clearFaults(HVError* error) { return call("clear_faults", {}, error).has_value(); }

bool Admin::reset(HVError* error) { return call("reset", {}, error).has_value(); }

}  // namespace cloudsim
