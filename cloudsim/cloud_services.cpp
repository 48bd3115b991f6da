// The request services: what each service and method of the suite asks and what it gets back.
#include <algorithm>

#include "cloudsim/cloud.h"
#include "cloudsim/replies.h"
#include "cloudsim/text.h"
#include "platform/core/format.h"

namespace cloudsim {
namespace {

enum class Kind { String, Number, Array, Object };

struct FieldRule {
  std::string_view key;
  Kind kind;
  bool required = false;
};

bool HasKind(const cv::Value& value, Kind kind) {
  switch (kind) {
    case Kind::String: return value.isString();
    case Kind::Number: return value.isNumber();
    case Kind::Array: return value.isArray();
    case Kind::Object: return value.isDictionary();
  }
  return false;
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::String: return "a string";
    case Kind::Number: return "a number";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
  }
  return "";
}

// Empty when the message is an object whose fields have the right types; else what is wrong.
std::string CheckMessage(const cv::Value& message, std::initializer_list<FieldRule> rules) {
  if (!message.isDictionary()) return "message is not an object";
  for (const auto& rule : rules) {
    const cv::Value* value = message.find(rule.key);
    if (!value || value->isNull()) {
      if (rule.required) return cv::Format("message lacks \"%@\"", rule.key);
      continue;
    }
    if (!HasKind(*value, rule.kind)) return cv::Format("\"%@\" is not %s", rule.key, KindName(rule.kind));
  }
  return {};
}

cv::Value InvalidParams(const std::string& problem) { return ErrorReply(kInvalidParams, "Invalid params: " + problem); }

std::string StringField(const cv::Value& object, std::string_view key) {
  const cv::Value* value = object.find(key);
  return value && value->isString() ? *value->string() : std::string();
}

double Now() { return cv::Date::Now().secondsSince1970; }

// The message with the time it arrived, as kept on the device.
cv::Value Stamped(const cv::Value& message) {
  cv::Value stamped = message;
  stamped["time"] = Now();
  return stamped;
}

}  // namespace

const std::vector<std::tuple<std::string_view, std::string_view, Cloud::Service>>& Cloud::Services() {
  static const std::vector<std::tuple<std::string_view, std::string_view, Service>> kServices = {
      {"connect/app_bootstrap", "retrieve", &Cloud::bootstrapRetrieve},
      {"connect/app_mgmt", "register_agent", &Cloud::registerAgent},
      {"connect/app_mgmt", "report_app_state", &Cloud::reportAppState},
      {"connect/app_mgmt", "list_apps", &Cloud::listApps},
      {"connect/ping", "ping", &Cloud::ping},
      {"connect/user_info", "getInfo", &Cloud::userInfo},
      {"connect/login", "connect", &Cloud::login},
      {"connect/device_mgmt", "set_device_accounts", &Cloud::setDeviceAccounts},
      {"connect/subscription", "remove_device", &Cloud::removeSubscription},
      {"connect/agent_mgmt", "set_agent_status", &Cloud::setAgentStatus},
  };
  return kServices;
}

cv::Value Cloud::request(const cv::Value& envelope) {
  if (!envelope.isDictionary()) return ErrorReply(kInvalidRequest, "The request is not an object");
  const cv::Value* service = envelope.find("service");
  const cv::Value* method = envelope.find("method");
  if (!service || !service->isString() || !method || !method->isString()) {
    return ErrorReply(kInvalidRequest, "The request names no service or method");
  }
  static const cv::Value kNull;
  const cv::Value* source = envelope.find("source");
  const cv::Value* destination = envelope.find("destination");
  const cv::Value* message = envelope.find("message");
  if ((source && !source->isNull() && !source->isDictionary()) ||
      (destination && !destination->isNull() && !destination->isDictionary())) {
    return ErrorReply(kInvalidRequest, "The source or destination is not an object");
  }
  Call call{source ? *source : kNull, destination ? *destination : kNull, message ? *message : kNull};

  std::lock_guard lock(mutex_);
  for (const auto& [serviceName, methodName, handler] : Services()) {
    if (serviceName == *service->string() && methodName == *method->string()) return (this->*handler)(call);
  }
  return ErrorReply(kUnknownMethod, cv::Format("Unknown service or method: %@ %@", *service->string(),
                                               *method->string()));
}

cv::Value Cloud::bootstrapRetrieve(const Call& call) {
  std::string problem = CheckMessage(call.message, {{"bootstrap_token", Kind::String},
                                                    {"device_os", Kind::String},
                                                    {"device_os_arch", Kind::String},
                                                    {"device_os_version", Kind::String}});
  if (!problem.empty()) return InvalidParams(problem);
  std::string token = StringField(call.message, "bootstrap_token");
  if (token.empty()) token = StringField(call.source, "user_id");

  auto bootstrap = std::find_if(state_.bootstraps.begin(), state_.bootstraps.end(),
                                [&](const Bootstrap& candidate) { return candidate.token == token; });
  if (token.empty() || bootstrap == state_.bootstraps.end()) {
    return ErrorReply(kUnknownBootstrapToken, "Unknown bootstrap token");
  }
  // Extra fields come first so that a test can shape any reply, even one the agent must reject.
  cv::Value reply = bootstrap->extra;
  auto setAbsent = [&](std::string_view key, const cv::Value& value) {
    if (!value.isNull() && !reply.find(key)) reply[key] = value;
  };
  if (!bootstrap->apps.empty()) setAbsent("apps", bootstrap->apps);
  setAbsent("login_url", bootstrap->loginURL);
  setAbsent("service_id", bootstrap->serviceID);
  if (Account* account = findAccountByIDLocked(bootstrap->accountID)) setAbsent("user_token", account->userToken);
  return ResultReply(reply);
}

cv::Value Cloud::registerAgent(const Call& call) {
  cv::Value refusal;
  auto caller = authorizeLocked(call.source, DeviceUse::Ignore, &refusal);
  if (!caller) return refusal;
  std::string problem = CheckMessage(call.message, {{"device_type", Kind::String},
                                                    {"device_os", Kind::String},
                                                    {"os_version", Kind::String},
                                                    {"macs", Kind::Array},
                                                    {"device_os_arch", Kind::String},
                                                    {"agent_detected_name", Kind::String},
                                                    {"bootstrap_token", Kind::String}});
  if (problem.empty()) {
    if (const cv::Value* macs = call.message.find("macs")) {
      for (const auto& mac : *macs->array()) {
        if (!mac.isString()) problem = "\"macs\" is not an array of strings";
      }
    }
  }
  if (!problem.empty()) return InvalidParams(problem);

  // The same machine registering again for the same account keeps its identifier.
  std::string hardwareID = StringField(call.source, "device_id");
  Device* device = nullptr;
  for (auto& candidate : state_.devices) {
    if (!hardwareID.empty() && !candidate.removed && candidate.accountID == caller->account->id &&
        candidate.hardwareID == hardwareID) {
      device = &candidate;
    }
  }
  if (!device) {
    Device fresh;
    fresh.id = RandomUUID();
    fresh.accountID = caller->account->id;
    fresh.hardwareID = hardwareID;
    state_.devices.push_back(std::move(fresh));
    device = &state_.devices.back();
  }
  device->registration = *Stamped(call.message).dictionary();
  saveStateLocked();
  return ResultReply(cv::Value::Dict({{"device_id", device->id}}));
}

cv::Value Cloud::reportAppState(const Call& call) {
  cv::Value refusal;
  auto caller = authorizeLocked(call.source, DeviceUse::Required, &refusal);
  if (!caller) return refusal;
  std::string problem = CheckMessage(call.message, {{"app_id", Kind::String, true},
                                                    {"state", Kind::Number, true},
                                                    {"installed_version", Kind::String},
                                                    {"result", Kind::String}});
  if (!problem.empty()) return InvalidParams(problem);
  caller->device->appStates[StringField(call.message, "app_id")] = Stamped(call.message);
  saveStateLocked();
  return ResultReply(cv::Dictionary{});
}

cv::Value Cloud::deviceAppsLocked(const Device& device) {
  cv::Array records;
  if (Account* account = findAccountByIDLocked(device.accountID)) records = account->apps;
  auto indexOf = [&](const std::string& appID) -> std::optional<size_t> {
    for (size_t i = 0; i < records.size(); ++i) {
      if (StringField(records[i], "app_id") == appID) return i;
    }
    return std::nullopt;
  };
  for (const auto& record : device.apps) {
    std::string appID = StringField(record, "app_id");
    auto existing = appID.empty() ? std::nullopt : indexOf(appID);
    if (existing) {
      records[*existing] = record;
    } else {
      records.push_back(record);
    }
  }
  cv::Array result;
  for (auto& record : records) {
    std::string appID = StringField(record, "app_id");
    if (!appID.empty() &&
        std::find(device.removedApps.begin(), device.removedApps.end(), appID) != device.removedApps.end()) {
      continue;
    }
    // What the device last reported is what the cloud believes is installed.
    if (const cv::Value* reported = device.appStates.count(appID) ? &device.appStates.at(appID) : nullptr) {
      if (const cv::Value* version = reported->find("installed_version"); version && version->isString()) {
        record["installed_version"] = *version;
      }
      if (const cv::Value* state = reported->find("state"); state && state->isNumber()) record["state"] = *state;
    }
    result.push_back(std::move(record));
  }
  return result;
}

cv::Value Cloud::listApps(const Call& call) {
  cv::Value refusal;
  auto caller = authorizeLocked(call.source, DeviceUse::Required, &refusal);
  if (!caller) return refusal;
  return ResultReply(deviceAppsLocked(*caller->device));
}

cv::Value Cloud::ping(const Call& call) {
  cv::Value refusal;
  auto caller = authorizeLocked(call.source, DeviceUse::Required, &refusal);
  if (!caller) return refusal;
  std::string problem =
      CheckMessage(call.message, {{"version", Kind::String}, {"os_version", Kind::String}, {"os", Kind::String}});
  if (!problem.empty()) return InvalidParams(problem);
  caller->device->ping = Stamped(call.message);
  saveStateLocked();
  return ResultReply(cv::Value::Dict({{"status", "ok"}}));
}

cv::Value Cloud::userInfo(const Call& call) {
  cv::Value refusal;
  auto caller = authorizeLocked(call.source, DeviceUse::IfKnown, &refusal);
  if (!caller) return refusal;
  const Account& account = *caller->account;
  cv::Value info = cv::Dictionary{};
  if (!account.firstName.empty()) info["firstname"] = account.firstName;
  if (!account.lastName.empty()) info["lastname"] = account.lastName;
  if (!account.email.empty()) info["email"] = account.email;
  for (const auto& [key, value] : account.info) info[key] = value;
  return ResultReply(info);
}

cv::Value Cloud::login(const Call& call) {
  std::string problem = CheckMessage(call.message, {{"partner_user_token", Kind::String},
                                                    {"partner_id", Kind::String},
                                                    {"device_id", Kind::String},
                                                    {"app_id", Kind::String},
                                                    {"type", Kind::String}});
  if (!problem.empty()) return InvalidParams(problem);
  std::string token = StringField(call.message, "partner_user_token");
  if (token.empty()) token = StringField(call.source, "user_id");
  for (const auto& account : state_.accounts) {
    if (!token.empty() &&
        std::find(account.loginTokens.begin(), account.loginTokens.end(), token) != account.loginTokens.end()) {
      return ResultReply(cv::Value::Dict({{"user_token", account.userToken}, {"anonymous", account.anonymous}}));
    }
  }
  return ErrorReply(kUnknownLoginToken, "Unknown login token");
}

cv::Value Cloud::setDeviceAccounts(const Call& call) {
  cv::Value refusal;
  auto caller = authorizeLocked(call.source, DeviceUse::IfKnown, &refusal);
  if (!caller) return refusal;
  std::string problem = CheckMessage(
      call.message, {{"device_accounts", Kind::Array, true}, {"connect_destination", Kind::Object}});
  if (!problem.empty()) return InvalidParams(problem);
  std::string deviceID = StringField(call.message.find("connect_destination") ? *call.message.find("connect_destination")
                                                                               : cv::Value(),
                                     "device_id");
  if (deviceID.empty()) deviceID = StringField(call.source, "device_id");
  Device* device = findDeviceLocked(deviceID);
  if (!device || device->accountID != caller->account->id || device->removed) {
    return ErrorReply(kInvalidCredentials, "Unknown device");
  }
  device->deviceAccounts = *call.message.find("device_accounts");
  saveStateLocked();
  return ResultReply(cv::Dictionary{});
}

cv::Value Cloud::removeSubscription(const Call& call) {
  cv::Value refusal;
  auto caller = authorizeLocked(call.source, DeviceUse::IfKnown, &refusal);
  if (!caller) return refusal;
  std::string appID = StringField(call.destination, "app_id");
  std::string deviceID = StringField(call.destination, "device_id");
  if (appID.empty() || deviceID.empty()) return InvalidParams("the destination lacks \"app_id\" or \"device_id\"");
  Device* device = findDeviceLocked(deviceID);
  if (!device || device->accountID != caller->account->id || device->removed) {
    return ErrorReply(kInvalidCredentials, "Unknown device");
  }
  if (std::find(device->removedApps.begin(), device->removedApps.end(), appID) == device->removedApps.end()) {
    device->removedApps.push_back(appID);
  }
  saveStateLocked();
  return ResultReply(cv::Dictionary{});
}

cv::Value Cloud::setAgentStatus(const Call& call) {
  cv::Value refusal;
  auto caller = authorizeLocked(call.source, DeviceUse::Required, &refusal);
  if (!caller) return refusal;
  std::string problem = CheckMessage(call.message, {{"agent_status", Kind::Number, true}});
  if (!problem.empty()) return InvalidParams(problem);
  caller->device->agentStatus = *call.message.find("agent_status");
  saveStateLocked();
  return ResultReply(cv::Dictionary{});
}

}  // namespace cloudsim
