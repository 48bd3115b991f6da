/*
 * Converts the cloud state, its recordings and single fault rules between their structs and JSON
 * values. Each Encode writes the keys that the matching decoder reads back. Optional members are
 * left out while they are null or empty, and on decode they come back through FieldReader with
 * defaults. The decoders read every field in turn, call in.fail on a bad one, and check in.ok()
 * only once at the end, where the collected problem becomes a 400 error in the cloudsim domain.
 * The file also holds fault matching and the random epoch generator.
 */
#include "cloudsim/model.h"

#include <cmath>

#include "cloudsim/field_reader.h"
#include "cloudsim/text.h"
#include "platform/core/format.h"

namespace cloudsim {
namespace {

// Copies each string into a JSON array. It is used for the token lists and the removed-app list.
cv::Value Strings(const std::vector<std::string>& items) {
  cv::Array array;
  for (const auto& item : items) array.emplace_back(item);
  return array;
}

// Adds the key only when the value is not null, so absent stays absent.
void SetIfPresent(cv::Value& object, std::string_view key, const cv::Value& value) {
  if (!value.isNull()) object[key] = value;
}

// Fields are read by the same keys Encode(Account) writes. An account without an id or a user
// token fails as a whole, with an empty field name instead of one field.
Account DecodeAccount(FieldReader& in) {
  Account account;
  account.id = in.string("id");
  account.userToken = in.string("user_token");
  account.revokedTokens = in.strings("revoked_tokens");
  account.loginTokens = in.strings("login_tokens");
  account.email = in.string("email");
  account.firstName = in.string("firstname");
  account.lastName = in.string("lastname");
  account.anonymous = in.boolean("anonymous");
  account.info = in.dictionary("info");
  account.apps = in.array("apps");
  if (account.id.empty() || account.userToken.empty()) in.fail("", "lacks an id or a user token");
  return account;
}

// loginURL and serviceID are read with any, so they stay null when absent and keep whatever JSON
// type was stored. Only an empty token fails.
Bootstrap DecodeBootstrap(FieldReader& in) {
  Bootstrap bootstrap;
  bootstrap.token = in.string("token");
  bootstrap.accountID = in.string("account");
  bootstrap.apps = in.array("apps");
  bootstrap.loginURL = in.any("login_url");
  bootstrap.serviceID = in.any("service_id");
  bootstrap.extra = in.dictionary("extra");
  if (bootstrap.token.empty()) in.fail("token", "is empty");
  return bootstrap;
}

// No field is required. status is read with any so that any completion value the device sent
// round-trips unchanged.
Command DecodeCommand(FieldReader& in) {
  Command command;
  command.id = in.string("command_id");
  command.name = in.string("name");
  command.params = in.dictionary("params");
  command.created = in.real("created");
  command.completed = in.boolean("completed");
  command.status = in.any("status");
  command.completedAt = in.real("completed_at");
  return command;
}

PushItem DecodePushItem(FieldReader& in) {
  PushItem item;
  // seq is read as a signed integer and checked before the cast, because a negative value cast to
  // uint64_t would wrap to a huge sequence number.
  int64_t seq = in.integer("seq");
  if (seq < 0) in.fail("seq", "is negative");
  item.seq = static_cast<uint64_t>(seq);
  item.kind = in.string("kind");
  item.name = in.string("name");
  item.commandID = in.string("command_id");
  item.params = in.dictionary("params");
  if (item.kind != "event" && item.kind != "command") in.fail("kind", "is neither event nor command");
  return item;
}

// Nested commands and push items go through their own decoders, so a bad field inside them fails
// the whole device.
Device DecodeDevice(FieldReader& in) {
  Device device;
  device.id = in.string("device_id");
  device.accountID = in.string("account");
  device.hardwareID = in.string("hardware_id");
  device.removed = in.boolean("removed");
  device.registration = in.dictionary("registration");
  device.apps = in.array("apps");
  device.removedApps = in.strings("removed_apps");
  device.appStates = in.dictionary("app_states");
  device.ping = in.any("ping");
  device.deviceAccounts = in.any("device_accounts");
  device.agentStatus = in.any("agent_status");
  device.commands = in.objects<Command>("commands", DecodeCommand);
  int64_t lastSeq = in.integer("last_seq");
  // last_seq must fit in 32 bits, because it supplies the sequence half of a push cursor (epoch <<
  // 32 | seq). For example, 4294967295 is accepted and 4294967296 fails.
  if (lastSeq < 0 || lastSeq > 0xffffffffLL) in.fail("last_seq", "is out of range");
  device.lastSeq = static_cast<uint64_t>(lastSeq);
  device.pushItems = in.objects<PushItem>("push_items", DecodePushItem);
  if (device.id.empty()) in.fail("device_id", "is empty");
  return device;
}

// This is shared by the faults inside the state and by DecodeFault. Missing fields take defaults:
// kind "error", code 32005, status 500, count -1 (all replies). A negative id is clamped to 0.
FaultRule DecodeFaultFields(FieldReader& in) {
  FaultRule fault;
  fault.id = static_cast<uint64_t>(std::max<int64_t>(0, in.integer("id")));
  fault.service = in.string("service");
  fault.method = in.string("method");
  fault.endpoint = in.string("endpoint");
  fault.kind = in.string("kind", "error");
  fault.code = in.integer("code", 32005);
  fault.message = in.string("message");
  fault.data = in.any("data");
  // data_code is a shorthand for the error data. With no data and data_code 7, data becomes
  // {"code": 7}. When data is present, a numeric data_code is ignored, but a non-numeric one still
  // fails.
  if (fault.data.isNull() && in.any("data_code").isNumber()) {
    fault.data = cv::Value::Dict({{"code", in.integer("data_code")}});
  } else if (!in.any("data_code").isNull() && !in.any("data_code").isNumber()) {
    in.fail("data_code", "is not a number");
  }
  fault.seconds = in.real("seconds");
  fault.result = in.any("result");
  fault.status = static_cast<int>(in.integer("status", 500));
  fault.body = in.string("body");
  fault.bodySize = in.integer("body_size");
  fault.remaining = in.integer("count", -1);
  // Any kind outside these five fails, so Encode(FaultRule) and the fault handling only ever see a
  // known kind.
  if (fault.kind != "error" && fault.kind != "result" && fault.kind != "delay" && fault.kind != "drop" &&
      fault.kind != "http") {
    in.fail("kind", "is not one of error, result, delay, drop, http");
  }
  if (fault.seconds < 0 || fault.seconds > 3600) in.fail("seconds", "is out of range (0 to 3600)");
  if (fault.status < 100 || fault.status > 599) in.fail("status", "is not an HTTP status");
  // 64 << 20 is 67108864 bytes, or 64 MiB, the largest allowed synthetic body.
  if (fault.bodySize < 0 || fault.bodySize > (64 << 20)) in.fail("body_size", "is out of range (0 to 64 MiB)");
  // count must be -1 (all) or at least 1. Both 0 and values below -1 are rejected.
  if (fault.remaining == 0 || fault.remaining < -1) in.fail("count", "is not a positive number");
  return fault;
}

// Every decode failure becomes the same code, 400, in the cloudsim domain, with the collected
// problem text as its description.
HVError DecodeError(const std::string& problem) {
  return HVError::WithDescription(std::string(kCloudsimErrorDomain), 400, problem);
}

}  // namespace

uint32_t NewEpoch(uint32_t other) {
  uint32_t epoch = 0;
  while (epoch == 0 || epoch == other) {
    // The random hex text is parsed as base 16 and masked to 20 bits, so the epoch is below 2^20.
    // The loop draws again on 0, which DecodeState rejects, and on `other`, so a reset always
    // changes the epoch.
    epoch = static_cast<uint32_t>(std::stoul(RandomHex(3), nullptr, 16)) & 0xfffff;
  }
  return epoch;
}

bool FaultRule::matches(std::string_view endpointPath, std::string_view serviceName,
                        std::string_view methodName) const {
  bool endpointMatches = endpoint.empty() || endpoint == endpointPath ||
                        (endpoint.back() == '*' &&
                         endpointPath.substr(0, endpoint.size() - 1) == std::string_view(endpoint).substr(0, endpoint.size() - 1));
  return endpointMatches && (service.empty() || service == serviceName) &&
         (method.empty() || method == methodName);
}

cv::Value Encode(const Account& account) {
  // Every account field is written, even when empty, so decoding reads back exactly what was
  // stored.
  cv::Value value = cv::Value::Dict({{"id", account.id},
                                     {"user_token", account.userToken},
                                     {"revoked_tokens", Strings(account.revokedTokens)},
                                     {"login_tokens", Strings(account.loginTokens)},
                                     {"email", account.email},
                                     {"firstname", account.firstName},
                                     {"lastname", account.lastName},
                                     {"anonymous", account.anonymous},
                                     {"info", account.info},
                                     {"apps", account.apps}});
  return value;
}

cv::Value Encode(const Bootstrap& bootstrap) {
  cv::Value value = cv::Value::Dict({{"token", bootstrap.token},
                                     {"apps", bootstrap.apps},
                                     {"extra", bootstrap.extra}});
  // An empty account id is left out, and the decoder turns the absent key back into an empty
  // string. login_url and service_id are written only when not null.
  if (!bootstrap.accountID.empty()) value["account"] = bootstrap.accountID;
  SetIfPresent(value, "login_url", bootstrap.loginURL);
  SetIfPresent(value, "service_id", bootstrap.serviceID);
  return value;
}

cv::Value Encode(const Command& command) {
  cv::Value value = cv::Value::Dict({{"command_id", command.id},
                                     {"name", command.name},
                                     {"params", command.params},
                                     {"created", command.created},
                                     {"completed", command.completed}});
  // status and completed_at are written only for a completed command, so an open command carries
  // neither key.
  if (command.completed) {
    value["status"] = command.status;
    value["completed_at"] = command.completedAt;
  }
  return value;
}

cv::Value Encode(const PushItem& item) {
  cv::Value value = cv::Value::Dict({{"seq", item.seq}, {"kind", item.kind}, {"name", item.name}});
  // Only command items carry command_id and params. An event item is just seq, kind and name.
  if (item.kind == "command") {
    value["command_id"] = item.commandID;
    value["params"] = item.params;
  }
  return value;
}

// Commands and push items are encoded first so they can be placed into the device dictionary.
// ping, device_accounts and agent_status are left out while null.
cv::Value Encode(const Device& device) {
  cv::Array commands, items;
  for (const auto& command : device.commands) commands.push_back(Encode(command));
  for (const auto& item : device.pushItems) items.push_back(Encode(item));
  cv::Value value = cv::Value::Dict({{"device_id", device.id},
                                     {"account", device.accountID},
                                     {"hardware_id", device.hardwareID},
                                     {"removed", device.removed},
                                     {"registration", device.registration},
                                     {"apps", device.apps},
                                     {"removed_apps", Strings(device.removedApps)},
                                     {"app_states", device.appStates},
                                     {"commands", commands},
                                     {"last_seq", device.lastSeq},
                                     {"push_items", items}});
  SetIfPresent(value, "ping", device.ping);
  SetIfPresent(value, "device_accounts", device.deviceAccounts);
  SetIfPresent(value, "agent_status", device.agentStatus);
  return value;
}

// Besides id, kind, count and the match fields that are set, only the fields of the rule's own
// kind are written. A drop rule has nothing more. body_size appears only when positive.
cv::Value Encode(const FaultRule& fault) {
  cv::Value value = cv::Value::Dict({{"id", fault.id}, {"kind", fault.kind}, {"count", fault.remaining}});
  if (!fault.service.empty()) value["service"] = fault.service;
  if (!fault.method.empty()) value["method"] = fault.method;
  if (!fault.endpoint.empty()) value["endpoint"] = fault.endpoint;
  if (fault.kind == "error") {
    value["code"] = fault.code;
    if (!fault.message.empty()) value["message"] = fault.message;
    SetIfPresent(value, "data", fault.data);
  } else if (fault.kind == "delay") {
    value["seconds"] = fault.seconds;
  } else if (fault.kind == "result") {
    value["result"] = fault.result;
  } else if (fault.kind == "http") {
    value["status"] = fault.status;
    value["body"] = fault.body;
    if (fault.bodySize > 0) value["body_size"] = fault.bodySize;
  }
  return value;
}

cv::Value Encode(const State& state) {
  cv::Array accounts, bootstraps, devices, faults;
  for (const auto& account : state.accounts) accounts.push_back(Encode(account));
  for (const auto& bootstrap : state.bootstraps) bootstraps.push_back(Encode(bootstrap));
  for (const auto& device : state.devices) devices.push_back(Encode(device));
  for (const auto& fault : state.faults) faults.push_back(Encode(fault));
  // The format is always 1, which is the only value DecodeState accepts.
  return cv::Value::Dict({{"format", 1},
                          {"epoch", state.epoch},
                          {"next_id", state.nextID},
                          {"poll_seconds", state.pollSeconds},
                          {"accounts", accounts},
                          {"bootstraps", bootstraps},
                          {"devices", devices},
                          {"faults", faults}});
}

cv::Value Encode(const Records& records) {
  // Each recording list is written as stored, together with the counter for the next recording.
  return cv::Value::Dict({{"next_seq", records.nextSeq},
                          {"requests", records.requests},
                          {"telemetry", records.telemetry},
                          {"crashes", records.crashes},
                          {"tracks", records.tracks},
                          {"downloads", records.downloads}});
}

std::optional<State> DecodeState(const cv::Value& value, HVError* error) {
  std::string problem;
  FieldReader in(value, "state", &problem);
  State state;
  // A missing format is taken as 1. The epoch must lie between 1 and 2^20 - 1, the range NewEpoch
  // produces.
  if (in.integer("format", 1) != 1) in.fail("format", "is not 1");
  int64_t epoch = in.integer("epoch");
  if (epoch <= 0 || epoch >= (1 << 20)) in.fail("epoch", "is out of range");
  state.epoch = static_cast<uint32_t>(epoch);
  // next_id and next_seq below this are clamped to at least 1, so a stored 0 or a negative value
  // never hands out number 0.
  state.nextID = static_cast<uint64_t>(std::max<int64_t>(1, in.integer("next_id", 1)));
  state.pollSeconds = static_cast<int>(in.integer("poll_seconds", 25));
  // poll_seconds defaults to 25 and must lie between 0 and 3600, the same range the command line
  // accepts.
  if (state.pollSeconds < 0 || state.pollSeconds > 3600) in.fail("poll_seconds", "is out of range");
  state.accounts = in.objects<Account>("accounts", DecodeAccount);
  state.bootstraps = in.objects<Bootstrap>("bootstraps", DecodeBootstrap);
  state.devices = in.objects<Device>("devices", DecodeDevice);
  state.faults = in.objects<FaultRule>("faults", DecodeFaultFields);
  // Decoding carries on past a failure. This single check therefore reports the problem whichever
  // field raised it.
  if (!in.ok()) {
    HVSetError(error, DecodeError(problem));
    return std::nullopt;
  }
  return state;
}

std::optional<Records> DecodeRecords(const cv::Value& value, HVError* error) {
  std::string problem;
  FieldReader in(value, "records", &problem);
  Records records;
  records.nextSeq = static_cast<uint64_t>(std::max<int64_t>(1, in.integer("next_seq", 1)));
  // The five recording lists are taken as arrays without looking at their items. Only a wrong type
  // fails.
  records.requests = in.array("requests");
  records.telemetry = in.array("telemetry");
  records.crashes = in.array("crashes");
  records.tracks = in.array("tracks");
  records.downloads = in.array("downloads");
  if (!in.ok()) {
    HVSetError(error, DecodeError(problem));
    return std::nullopt;
  }
  return records;
}

std::optional<FaultRule> DecodeFault(const cv::Value& value, HVError* error) {
  std::string problem;
  FieldReader in(value, "fault", &problem);
  // The rule is checked with the same field rules as the faults stored in the state, so a rule
  // accepted here can be saved and decoded again.
  FaultRule fault = DecodeFaultFields(in);
  if (!in.ok()) {
    HVSetError(error, DecodeError(problem));
    return std::nullopt;
  }
  return fault;
}

}  // namespace cloudsim
