// Admin operations: how tests and the demo shape the cloud and read what clients sent.
#include <algorithm>

#include "cloudsim/cloud.h"
#include "cloudsim/field_reader.h"
#include "cloudsim/text.h"
#include "platform/core/format.h"

namespace cloudsim {
namespace {

// Every admin failure is built here, so each error carries kCloudsimErrorDomain and uses the HTTP
// status as its code.
HVError AdminError(int64_t status, std::string message) {
  return HVError::WithDescription(std::string(kCloudsimErrorDomain), status, std::move(message));
}

// Returning std::nullopt_t rather than a particular optional lets the same helper end both the
// admin handlers, which return std::optional<cv::Value>, and targetDevicesLocked, which returns
// std::optional<std::vector<Device*>>.
std::nullopt_t Fail(HVError* error, int64_t status, std::string message) {
  HVSetError(error, AdminError(status, std::move(message)));
  return std::nullopt;
}

// A record with no "app_id", or with a non-string one, yields the empty string, which Upsert
// treats as having no identity.
std::string AppID(const cv::Value& record) {
  const cv::Value* appID = record.find("app_id");
  return appID && appID->isString() ? *appID->string() : std::string();
}

// Replaces the record with the same "app_id", or appends it.
void Upsert(cv::Array& records, const cv::Value& record) {
  // An empty id never matches, so records without "app_id" are always appended. Otherwise only the
  // first existing record with that id is replaced. For example, [{"app_id":"a","v":1}] upserted
  // with {"app_id":"a","v":2} still holds one entry, now with v 2.
  std::string appID = AppID(record);
  if (!appID.empty()) {
    for (auto& existing : records) {
      if (AppID(existing) == appID) {
        existing = record;
        return;
      }
    }
  }
  records.push_back(record);
}

// The entries of a recording list with "seq" above `since` whose fields equal the given filters.
cv::Array Filter(const cv::Array& entries, int64_t since,
                 std::initializer_list<std::pair<std::string_view, std::string>> filters) {
  cv::Array result;
  for (const auto& entry : entries) {
    // Entries without a "seq" always pass the "since" test. With since 5, entries with seq 1 to 5
    // are dropped and seq 6 onward are kept.
    if (entry.find("seq") && entry.find("seq")->integerValue() <= since) continue;
    bool keep = true;
    for (const auto& [key, wanted] : filters) {
      // An empty wanted value means that filter was not given, so it matches everything. A given
      // filter rejects entries that lack the key or hold a non-string value there.
      if (wanted.empty()) continue;
      const cv::Value* value = entry.find(key);
      if (!value || !value->isString() || *value->string() != wanted) keep = false;
    }
    if (keep) result.push_back(entry);
  }
  return result;
}

}  // namespace

// admin() searches this table linearly by name. The function-local static is built once, on first
// use.
const std::vector<std::pair<std::string_view, Cloud::AdminOperation>>& Cloud::AdminOperations() {
  static const std::vector<std::pair<std::string_view, AdminOperation>> kOperations = {
      {"add_account", &Cloud::adminAddAccount},     {"add_login_token", &Cloud::adminAddLoginToken},
      {"add_bootstrap", &Cloud::adminAddBootstrap}, {"assign", &Cloud::adminAssign},
      {"unassign", &Cloud::adminUnassign},          {"push_event", &Cloud::adminPushEvent},
      {"push_command", &Cloud::adminPushCommand},   {"commands", &Cloud::adminCommands},
      {"accounts", &Cloud::adminAccounts},          {"devices", &Cloud::adminDevices},
      {"invalidate", &Cloud::adminInvalidate},      {"add_fault", &Cloud::adminAddFault},
      {"faults", &Cloud::adminFaults},              {"clear_faults", &Cloud::adminClearFaults},
      {"requests", &Cloud::adminRequests},          {"telemetry", &Cloud::adminTelemetry},
      {"crashes", &Cloud::adminCrashes},            {"tracks", &Cloud::adminTracks},
      {"downloads", &Cloud::adminDownloads},        {"clear_records", &Cloud::adminClearRecords},
      {"settings", &Cloud::adminSettings},          {"reset", &Cloud::adminReset},
      {"state", &Cloud::adminState},
  };
  return kOperations;
}

std::optional<cv::Value> Cloud::admin(std::string_view operation, const cv::Value& parameters, HVError* error) {
  // The shape is checked before the lock is taken. Null is accepted because handlers read absent
  // fields through FieldReader, and any other non-object is a 400.
  if (!parameters.isNull() && !parameters.isDictionary()) return Fail(error, 400, "The parameters are not an object");
  // The lock is held for the whole handler. Each operation therefore reads and changes state_ and
  // records_ as one step relative to requests, polls and intake.
  std::lock_guard lock(mutex_);
  for (const auto& [name, handler] : AdminOperations()) {
    // The operation names in the table are distinct, so at most one handler runs.
    if (name == operation) return (this->*handler)(parameters, error);
  }
  return Fail(error, 404, cv::Format("Unknown admin operation: %@", operation));
}

std::optional<std::vector<Device*>> Cloud::targetDevicesLocked(const cv::Value& p, HVError* error) {
  std::string problem;
  // Both fields are read first and in.ok() is checked once. A wrongly typed field becomes a 400
  // carrying the text FieldReader left in problem.
  FieldReader in(p, "parameters", &problem);
  std::string deviceID = in.string("device");
  std::string accountRef = in.string("account");
  if (!in.ok()) return Fail(error, 400, problem);
  std::vector<Device*> devices;
  // "device" takes precedence over "account" when both are given. A device named directly is
  // returned even if it is marked removed, while the account branch skips removed devices.
  if (!deviceID.empty()) {
    Device* device = findDeviceLocked(deviceID);
    if (!device) return Fail(error, 404, cv::Format("No device %@", deviceID));
    devices.push_back(device);
  } else if (!accountRef.empty()) {
    Account* account = findAccountLocked(accountRef);
    if (!account) return Fail(error, 404, cv::Format("No account %@", accountRef));
    // An account with no live devices yields an empty list rather than an error, so callers act on
    // nothing but still save.
    for (auto& device : state_.devices) {
      if (device.accountID == account->id && !device.removed) devices.push_back(&device);
    }
  } else {
    return Fail(error, 400, "Name a \"device\" or an \"account\"");
  }
  return devices;
}

std::optional<cv::Value> Cloud::adminAddAccount(const cv::Value& p, HVError* error) {
  std::string problem;
  FieldReader in(p, "parameters", &problem);
  Account account;
  account.id = in.string("id");
  account.email = in.string("email");
  account.firstName = in.string("firstname");
  account.lastName = in.string("lastname");
  account.userToken = in.string("user_token");
  account.loginTokens = in.strings("login_tokens");
  // A single "login_token" is added after the "login_tokens" list, so both spellings can be used
  // in one call.
  if (std::string single = in.string("login_token"); !single.empty()) account.loginTokens.push_back(single);
  account.anonymous = in.boolean("anonymous");
  account.info = in.dictionary("info");
  account.apps = in.array("apps");
  if (!in.ok()) return Fail(error, 400, problem);

  // A generated id is still checked for a conflict below, the same as a given one.
  if (account.id.empty()) account.id = nextIDLocked("account");
  if (findAccountByIDLocked(account.id)) return Fail(error, 409, cv::Format("An account %@ exists", account.id));
  // findAccountLocked also matches ids and current user tokens. An e-mail equal to another
  // account's id or token is therefore rejected as well.
  if (!account.email.empty() && findAccountLocked(account.email)) {
    return Fail(error, 409, cv::Format("An account with e-mail %@ exists", account.email));
  }
  if (account.userToken.empty()) account.userToken = RandomHex(16);
  if (tokenInUseLocked(account.userToken)) return Fail(error, 409, "The user token is in use");
  // Each new login token is checked against every existing account's login tokens. A token held
  // anywhere gives 409, and nothing is added.
  for (const auto& token : account.loginTokens) {
    for (const auto& other : state_.accounts) {
      if (std::find(other.loginTokens.begin(), other.loginTokens.end(), token) != other.loginTokens.end()) {
        return Fail(error, 409, cv::Format("The login token %@ is in use", token));
      }
    }
  }
  // The account is appended only after every check has passed, so a failed call leaves the state
  // unchanged.
  state_.accounts.push_back(account);
  saveStateLocked();
  return Encode(account);
}

std::optional<cv::Value> Cloud::adminAddLoginToken(const cv::Value& p, HVError* error) {
  std::string problem;
  FieldReader in(p, "parameters", &problem);
  std::string reference = in.string("account");
  std::string token = in.string("token");
  if (!in.ok()) return Fail(error, 400, problem);
  if (token.empty()) return Fail(error, 400, "No \"token\" given");
  Account* account = findAccountLocked(reference);
  if (!account) return Fail(error, 404, cv::Format("No account %@", reference));
  // The target account is included in this scan, so adding a token it already holds also gives
  // 409.
  for (const auto& other : state_.accounts) {
    if (std::find(other.loginTokens.begin(), other.loginTokens.end(), token) != other.loginTokens.end()) {
      return Fail(error, 409, cv::Format("The login token %@ is in use", token));
    }
  }
  account->loginTokens.push_back(token);
  saveStateLocked();
  return Encode(*account);
}

std::optional<cv::Value> Cloud::adminAddBootstrap(const cv::Value& p, HVError* error) {
  std::string problem;
  FieldReader in(p, "parameters", &problem);
  Bootstrap bootstrap;
  bootstrap.token = in.string("token");
  std::string reference = in.string("account");
  bootstrap.apps = in.array("apps");
  bootstrap.loginURL = in.any("login_url");
  bootstrap.serviceID = in.any("service_id");
  bootstrap.extra = in.dictionary("extra");
  if (!in.ok()) return Fail(error, 400, problem);
  if (bootstrap.token.empty()) return Fail(error, 400, "No \"token\" given");
  // The account link is optional. Without "account" the bootstrap is stored with an empty
  // accountID.
  if (!reference.empty()) {
    Account* account = findAccountLocked(reference);
    if (!account) return Fail(error, 404, cv::Format("No account %@", reference));
    bootstrap.accountID = account->id;
  }
  // A bootstrap with the same token is removed first and the new one appended. Re-adding a token
  // replaces it and moves it to the end of the list.
  std::erase_if(state_.bootstraps, [&](const Bootstrap& existing) { return existing.token == bootstrap.token; });
  state_.bootstraps.push_back(bootstrap);
  saveStateLocked();
  return Encode(bootstrap);
}

std::optional<cv::Value> Cloud::adminAssign(const cv::Value& p, HVError* error) {
  std::string problem;
  FieldReader in(p, "parameters", &problem);
  cv::Array records = in.array("apps");
  // The single "app" goes after the "apps" list. Because Upsert replaces by id, it wins over a
  // list entry with the same "app_id".
  if (cv::Value single = in.any("app"); !single.isNull()) records.push_back(single);
  bool replace = in.boolean("replace");
  bool notify = in.boolean("notify");
  std::string deviceID = in.string("device");
  std::string reference = in.string("account");
  if (!in.ok()) return Fail(error, 400, problem);
  // "replace" with no records is allowed and simply empties the target list.
  if (records.empty() && !replace) return Fail(error, 400, "No \"app\" or \"apps\" given");

  cv::Array* target = nullptr;
  std::vector<Device*> affected;
  if (!deviceID.empty()) {
    Device* device = findDeviceLocked(deviceID);
    if (!device) return Fail(error, 404, cv::Format("No device %@", deviceID));
    target = &device->apps;
    affected.push_back(device);
  } else if (!reference.empty()) {
    Account* account = findAccountLocked(reference);
    if (!account) return Fail(error, 404, cv::Format("No account %@", reference));
    target = &account->apps;
    // For an account, every device of that account is affected, removed ones included, so their
    // removedApps are cleared too. Only live devices are notified below.
    for (auto& device : state_.devices) {
      if (device.accountID == account->id) affected.push_back(&device);
    }
  } else {
    return Fail(error, 400, "Name a \"device\" or an \"account\"");
  }

  // Clearing happens before the upserts, so "replace" with records [a, b] leaves exactly [a, b].
  if (replace) target->clear();
  for (const auto& record : records) {
    Upsert(*target, record);
    // Assigning again subscribes the device again.
    for (Device* device : affected) std::erase(device->removedApps, AppID(record));
  }
  // queuePushLocked wakes the device's pollers, so a held poll can return this event without
  // waiting out its hold time.
  if (notify) {
    for (Device* device : affected) {
      if (!device->removed) queuePushLocked(*device, PushItem{0, "event", "applications_list_changed", {}, {}});
    }
  }
  saveStateLocked();
  // The reply is the resulting list of the device or account, not only the records sent.
  return cv::Value::Dict({{"apps", *target}});
}

std::optional<cv::Value> Cloud::adminUnassign(const cv::Value& p, HVError* error) {
  std::string problem;
  FieldReader in(p, "parameters", &problem);
  std::string appID = in.string("app_id");
  bool notify = in.boolean("notify");
  std::string deviceID = in.string("device");
  std::string reference = in.string("account");
  if (!in.ok()) return Fail(error, 400, problem);
  if (appID.empty()) return Fail(error, 400, "No \"app_id\" given");
  cv::Array* target = nullptr;
  std::vector<Device*> affected;
  // Unlike assign, an unknown device does not fail on its own: the account is tried next. The call
  // gives 404 only when neither resolves, including when neither was named.
  if (Device* device = deviceID.empty() ? nullptr : findDeviceLocked(deviceID)) {
    target = &device->apps;
    affected.push_back(device);
  } else if (Account* account = reference.empty() ? nullptr : findAccountLocked(reference)) {
    target = &account->apps;
    for (auto& candidate : state_.devices) {
      if (candidate.accountID == account->id) affected.push_back(&candidate);
    }
  } else {
    return Fail(error, 404, "Name an existing \"device\" or \"account\"");
  }
  // Every record with that "app_id" is removed, and a notification is queued only when at least
  // one was. The state is saved even when nothing changed.
  size_t removed = std::erase_if(*target, [&](const cv::Value& record) { return AppID(record) == appID; });
  if (notify && removed > 0) {
    for (Device* device : affected) {
      if (!device->removed) queuePushLocked(*device, PushItem{0, "event", "applications_list_changed", {}, {}});
    }
  }
  saveStateLocked();
  return cv::Value::Dict({{"removed", removed}});
}

std::optional<cv::Value> Cloud::adminPushEvent(const cv::Value& p, HVError* error) {
  std::string problem;
  FieldReader in(p, "parameters", &problem);
  std::string name = in.string("name");
  if (!in.ok()) return Fail(error, 400, problem);
  if (name.empty()) return Fail(error, 400, "No event \"name\" given");
  // targetDevicesLocked reads "device" or "account" from the same parameters. On failure it has
  // already set the error, so nullopt is passed straight on.
  auto devices = targetDevicesLocked(p, error);
  if (!devices) return std::nullopt;
  cv::Array items;
  for (Device* device : *devices) {
    // Each device gets its own push item and sequence number. An empty device list gives an empty
    // "items" array.
    uint64_t seq = queuePushLocked(*device, PushItem{0, "event", name, {}, {}});
    items.push_back(cv::Value::Dict({{"device_id", device->id}, {"seq", seq}}));
  }
  saveStateLocked();
  return cv::Value::Dict({{"items", items}});
}

std::optional<cv::Value> Cloud::adminPushCommand(const cv::Value& p, HVError* error) {
  std::string problem;
  FieldReader in(p, "parameters", &problem);
  std::string name = in.string("name");
  cv::Dictionary params = in.dictionary("params");
  std::string commandID = in.string("command_id");
  if (!in.ok()) return Fail(error, 400, problem);
  if (name.empty()) return Fail(error, 400, "No command \"name\" given");
  auto devices = targetDevicesLocked(p, error);
  if (!devices) return std::nullopt;
  for (Device* device : *devices) {
    // All devices are checked before any command is created, so a conflict on one device queues
    // nothing anywhere. Commands made here never carry an empty id, so the check only matters when
    // a "command_id" is given.
    if (std::any_of(device->commands.begin(), device->commands.end(),
                    [&](const Command& existing) { return existing.id == commandID; })) {
      return Fail(error, 409, cv::Format("The command %@ exists", commandID));
    }
  }
  cv::Array commands;
  cv::Value first;
  for (Device* device : *devices) {
    Command command;
    // Without "command_id" each device gets its own UUID. With one, every target device shares it.
    command.id = commandID.empty() ? RandomUUID() : commandID;
    command.name = name;
    command.params = params;
    command.created = cv::Date::Now().secondsSince1970;
    device->commands.push_back(command);
    uint64_t seq = queuePushLocked(*device, PushItem{0, "command", name, command.id, params});
    commands.push_back(cv::Value::Dict({{"device_id", device->id}, {"command_id", command.id}, {"seq", seq}}));
    // The top-level "command_id" is the first device's id, and it is left out when there were no
    // target devices.
    if (first.isNull()) first = command.id;
  }
  saveStateLocked();
  cv::Value result = cv::Value::Dict({{"commands", commands}});
  if (!first.isNull()) result["command_id"] = first;
  return result;
}

std::optional<cv::Value> Cloud::adminCommands(const cv::Value& p, HVError* error) {
  // This is a read-only listing of every stored command of the target devices, each tagged with
  // its device, and nothing is saved.
  auto devices = targetDevicesLocked(p, error);
  if (!devices) return std::nullopt;
  cv::Array commands;
  for (Device* device : *devices) {
    for (const auto& command : device->commands) {
      cv::Value entry = Encode(command);
      entry["device_id"] = device->id;
      commands.push_back(std::move(entry));
    }
  }
  return cv::Value::Dict({{"commands", commands}});
}

std::optional<cv::Value> Cloud::adminAccounts(const cv::Value&, HVError*) {
  cv::Array accounts;
  for (const auto& account : state_.accounts) accounts.push_back(Encode(account));
  return cv::Value::Dict({{"accounts", accounts}});
}

std::optional<cv::Value> Cloud::adminDevices(const cv::Value& p, HVError* error) {
  std::string problem;
  FieldReader in(p, "parameters", &problem);
  std::string reference = in.string("account");
  if (!in.ok()) return Fail(error, 400, problem);
  Account* account = nullptr;
  // Without "account" every device is listed, removed ones included. "effective_apps" shows what
  // deviceAppsLocked computes beside the stored fields.
  if (!reference.empty() && !(account = findAccountLocked(reference))) {
    return Fail(error, 404, cv::Format("No account %@", reference));
  }
  cv::Array devices;
  for (const auto& device : state_.devices) {
    if (account && device.accountID != account->id) continue;
    cv::Value entry = Encode(device);
    entry["effective_apps"] = deviceAppsLocked(device);
    devices.push_back(std::move(entry));
  }
  return cv::Value::Dict({{"devices", devices}});
}

std::optional<cv::Value> Cloud::adminInvalidate(const cv::Value& p, HVError* error) {
  std::string problem;
  FieldReader in(p, "parameters", &problem);
  std::string deviceID = in.string("device");
  std::string reference = in.string("account");
  // "user_token" is the fallback reference. findAccountLocked matches current user tokens, so an
  // account can be named by the token being revoked.
  if (reference.empty()) reference = in.string("user_token");
  std::string newToken = in.string("new_token");
  if (!in.ok()) return Fail(error, 400, problem);

  cv::Value result = cv::Dictionary{};
  if (!deviceID.empty()) {
    Device* device = findDeviceLocked(deviceID);
    if (!device) return Fail(error, 404, cv::Format("No device %@", deviceID));
    // The device stays in state_.devices, only flagged. It then drops out of account-wide
    // targeting in targetDevicesLocked.
    device->removed = true;
    result["device_id"] = device->id;
  } else if (!reference.empty()) {
    Account* account = findAccountLocked(reference);
    if (!account) return Fail(error, 404, cv::Format("No account %@", reference));
    // The new token is generated before the in-use check, so a supplied "new_token" and a random
    // one pass the same test.
    if (newToken.empty()) newToken = RandomHex(16);
    if (tokenInUseLocked(newToken)) return Fail(error, 409, "The new user token is in use");
    // The old token is answered with 32004 from now on; a new login hands out the new one.
    account->revokedTokens.push_back(account->userToken);
    result["revoked_token"] = account->userToken;
    account->userToken = newToken;
    result["user_token"] = newToken;
  } else {
    return Fail(error, 400, "Name a \"device\" or an \"account\"");
  }
  // This wakes every thread waiting on changed_, so held polls look at the changed device or token
  // now rather than after their hold time.
  changed_.notify_all();
  saveStateLocked();
  return result;
}

std::optional<cv::Value> Cloud::adminAddFault(const cv::Value& p, HVError* error) {
  HVError decodeError;
  auto fault = DecodeFault(p, &decodeError);
  if (!fault) return Fail(error, 400, decodeError.localizedDescription());
  // Fault ids come from the shared state_.nextID counter, which is bumped here. The id is assigned
  // after decoding, so any id in the parameters is overwritten.
  fault->id = state_.nextID++;
  state_.faults.push_back(*fault);
  saveStateLocked();
  return Encode(*fault);
}

std::optional<cv::Value> Cloud::adminFaults(const cv::Value&, HVError*) {
  cv::Array faults;
  for (const auto& fault : state_.faults) faults.push_back(Encode(fault));
  return cv::Value::Dict({{"faults", faults}});
}

std::optional<cv::Value> Cloud::adminClearFaults(const cv::Value& p, HVError* error) {
  std::string problem;
  FieldReader in(p, "parameters", &problem);
  // An id of 0, which is also the default when "id" is absent, removes every fault. An unknown id
  // removes none and replies with removed 0.
  int64_t id = in.integer("id", 0);
  if (!in.ok()) return Fail(error, 400, problem);
  size_t removed = std::erase_if(state_.faults, [&](const FaultRule& fault) {
    return id == 0 || fault.id == static_cast<uint64_t>(id);
  });
  saveStateLocked();
  return cv::Value::Dict({{"removed", removed}});
}

std::optional<cv::Value> Cloud::adminRequests(const cv::Value& p, HVError* error) {
  std::string problem;
  FieldReader in(p, "parameters", &problem);
  std::string service = in.string("service");
  std::string method = in.string("method");
  std::string endpoint = in.string("endpoint");
  int64_t since = in.integer("since");
  if (!in.ok()) return Fail(error, 400, problem);
  // "since" and the service, method and endpoint filters combine. An empty filter value matches
  // every request.
  return cv::Value::Dict({{"requests", Filter(records_.requests, since,
                                              {{"service", service}, {"method", method}, {"endpoint", endpoint}})}});
}

std::optional<cv::Value> Cloud::adminTelemetry(const cv::Value& p, HVError* error) {
  std::string problem;
  FieldReader in(p, "parameters", &problem);
  int64_t since = in.integer("since");
  std::string name = in.string("name");
  if (!in.ok()) return Fail(error, 400, problem);
  // "since" selects batches, while "name" filters only the flattened events. The "batches" in the
  // reply are therefore all batches after "since", whatever their events. Batches whose "events"
  // is missing or not an array contribute no events.
  cv::Array batches = Filter(records_.telemetry, since, {});
  cv::Array events;
  for (const auto& batch : batches) {
    const cv::Value* list = batch.find("events");
    for (const auto& event : list && list->isArray() ? *list->array() : cv::Array{}) {
      const cv::Value* eventName = event.find("event_name");
      if (name.empty() || (eventName && eventName->isString() && *eventName->string() == name)) {
        events.push_back(event);
      }
    }
  }
  return cv::Value::Dict({{"batches", batches}, {"events", events}});
}

std::optional<cv::Value> Cloud::adminCrashes(const cv::Value& p, HVError* error) {
  std::string problem;
  FieldReader in(p, "parameters", &problem);
  std::string appID = in.string("app_id");
  int64_t since = in.integer("since");
  if (!in.ok()) return Fail(error, 400, problem);
  return cv::Value::Dict({{"crashes", Filter(records_.crashes, since, {{"app_id", appID}})}});
}

std::optional<cv::Value> Cloud::adminTracks(const cv::Value& p, HVError* error) {
  std::string problem;
  FieldReader in(p, "parameters", &problem);
  int64_t since = in.integer("since");
  if (!in.ok()) return Fail(error, 400, problem);
  // Every track after "since" is returned whole, and their "items" arrays are also concatenated in
  // order into one "items" list.
  cv::Array tracks = Filter(records_.tracks, since, {});
  cv::Array items;
  for (const auto& track : tracks) {
    const cv::Value* list = track.find("items");
    for (const auto& item : list && list->isArray() ? *list->array() : cv::Array{}) items.push_back(item);
  }
  return cv::Value::Dict({{"tracks", tracks}, {"items", items}});
}

std::optional<cv::Value> Cloud::adminDownloads(const cv::Value& p, HVError* error) {
  std::string problem;
  FieldReader in(p, "parameters", &problem);
  std::string path = in.string("path");
  int64_t since = in.integer("since");
  if (!in.ok()) return Fail(error, 400, problem);
  return cv::Value::Dict({{"downloads", Filter(records_.downloads, since, {{"path", path}})}});
}

std::optional<cv::Value> Cloud::adminClearRecords(const cv::Value&, HVError*) {
  // Records live in records.json, not state.json, so nothing is saved here. The dirty flag and the
  // wake hand the write of the emptied lists to the flusher thread.
  records_.requests.clear();
  records_.telemetry.clear();
  records_.crashes.clear();
  records_.tracks.clear();
  records_.downloads.clear();
  recordsDirty_ = true;
  flushWake_.notify_all();
  return cv::Value(cv::Dictionary{});
}

std::optional<cv::Value> Cloud::adminSettings(const cv::Value& p, HVError* error) {
  std::string problem;
  FieldReader in(p, "parameters", &problem);
  // The current value is the default, so omitting "poll_seconds" leaves the setting unchanged and
  // only echoes it. 0 is within the accepted range of 0 to 3600.
  int64_t pollSeconds = in.integer("poll_seconds", state_.pollSeconds);
  if (!in.ok()) return Fail(error, 400, problem);
  if (pollSeconds < 0 || pollSeconds > 3600) return Fail(error, 400, "\"poll_seconds\" is out of range (0 to 3600)");
  state_.pollSeconds = static_cast<int>(pollSeconds);
  saveStateLocked();
  return cv::Value::Dict({{"poll_seconds", state_.pollSeconds}});
}

std::optional<cv::Value> Cloud::adminReset(const cv::Value&, HVError*) {
  State fresh;
  // Only a new epoch derived from the old one and the hold time survive. Accounts, devices,
  // bootstraps, faults and the id counter start over.
  fresh.epoch = NewEpoch(state_.epoch);
  fresh.pollSeconds = state_.pollSeconds;
  state_ = std::move(fresh);
  records_ = Records{};
  recordsDirty_ = true;
  // The generation is bumped before the wakeups, so each woken poll already sees the new value and
  // can tell its device is gone.
  ++generation_;
  changed_.notify_all();
  flushWake_.notify_all();
  // Both files are renewed: state.json is written now, and records.json by the flusher thread
  // woken just above.
  saveStateLocked();
  return cv::Value(cv::Dictionary{});
}

// The whole encoded state is returned read-only, without a save.
std::optional<cv::Value> Cloud::adminState(const cv::Value&, HVError*) { return Encode(state_); }

}  // namespace cloudsim
