// Commands and the long-poll push channel.
//
// Each device has a queue of push items numbered from 1. A cursor is (epoch << 32 | seq): the
// epoch changes when the state is reset, so a cursor from another state is told apart from a
// known one. A poll acknowledges every item up to its cursor (they are dropped) and is answered
// with the items after it, or held until one is queued.
#include <algorithm>
#include <chrono>

#include "cloudsim/cloud.h"
#include "cloudsim/replies.h"
#include "platform/core/format.h"

namespace cloudsim {
namespace {

const cv::Value& Field(const cv::Value& body, std::string_view key) {
  static const cv::Value kNull;
  const cv::Value* value = body.find(key);
  return value ? *value : kNull;
}

cv::Value CommandItem(const Command& command) {
  return cv::Value::Dict({{"command_id", command.id}, {"name", command.name}, {"params", command.params}});
}

cv::Value PushReplyItem(const PushItem& item) {
  if (item.kind == "command") {
    return cv::Value::Dict(
        {{"kind", "command"}, {"command_id", item.commandID}, {"name", item.name}, {"params", item.params}});
  }
  return cv::Value::Dict({{"kind", "event"}, {"name", item.name}});
}

}  // namespace

cv::Value Cloud::listCommands(const cv::Value& body) {
  std::lock_guard lock(mutex_);
  cv::Value refusal;
  auto caller = authorizeLocked(Field(body, "source"), DeviceUse::Required, &refusal);
  if (!caller) return refusal;
  cv::Array pending;
  for (const auto& command : caller->device->commands) {
    if (!command.completed) pending.push_back(CommandItem(command));
  }
  return ResultReply(pending);
}

cv::Value Cloud::completeCommand(const cv::Value& body) {
  std::lock_guard lock(mutex_);
  cv::Value refusal;
  auto caller = authorizeLocked(Field(body, "source"), DeviceUse::Required, &refusal);
  if (!caller) return refusal;
  const cv::Value& commandID = Field(body, "command_id");
  const cv::Value& status = Field(body, "status");
  if (!commandID.isString()) return ErrorReply(kInvalidParams, "Invalid params: \"command_id\" is not a string");
  if (!status.isDictionary()) return ErrorReply(kInvalidParams, "Invalid params: \"status\" is not an object");
  Device& device = *caller->device;
  auto command = std::find_if(device.commands.begin(), device.commands.end(),
                              [&](const Command& candidate) { return candidate.id == *commandID.string(); });
  if (command == device.commands.end()) return ErrorReply(kUnknownCommand, "Unknown command");
  // A command may be completed twice (pushed and also fetched); the first status stands.
  if (!command->completed) {
    command->completed = true;
    command->status = status;
    command->completedAt = cv::Date::Now().secondsSince1970;
    std::erase_if(device.pushItems,
                  [&](const PushItem& item) { return item.kind == "command" && item.commandID == command->id; });
    saveStateLocked();
  }
  return ResultReply(cv::Dictionary{});
}

cv::Value Cloud::poll(const cv::Value& body) {
  std::unique_lock lock(mutex_);
  cv::Value refusal;
  auto caller = authorizeLocked(Field(body, "source"), DeviceUse::IfKnown, &refusal);
  if (!caller) return refusal;

  std::string deviceID;
  if (const cv::Value* destination = Field(body, "destination").find("device_id"); destination && destination->isString()) {
    deviceID = *destination->string();
  } else if (caller->device) {
    deviceID = caller->device->id;
  }
  Device* device = findDeviceLocked(deviceID);
  if (!device || device->accountID != caller->account->id || device->removed) {
    return ErrorReply(kInvalidCredentials, "Unknown device");
  }

  const cv::Value& cursorValue = Field(body, "cursor");
  if (!cursorValue.isNull() && (!cursorValue.isNumber() || cursorValue.isBool())) {
    return ErrorReply(kInvalidParams, "Invalid params: \"cursor\" is not a number");
  }
  int64_t cursor = cursorValue.integerValue(0);
  uint64_t after = 0;
  bool known = cursor == 0 || (cursor > 0 && (static_cast<uint64_t>(cursor) >> 32) == state_.epoch &&
                               (static_cast<uint64_t>(cursor) & 0xffffffffu) <= device->lastSeq);
  if (known && cursor > 0) {
    after = static_cast<uint64_t>(cursor) & 0xffffffffu;
    // The device has everything up to its cursor: those items are delivered.
    size_t before = device->pushItems.size();
    std::erase_if(device->pushItems, [&](const PushItem& item) { return item.seq <= after; });
    if (device->pushItems.size() != before) saveStateLocked();
  }
  // An unknown cursor gets every item still held: after = 0.

  double hold = state_.pollSeconds;
  if (const cv::Value& requested = Field(body, "poll_seconds"); requested.isNumber() && !requested.isBool()) {
    hold = std::clamp(*requested.real(), 0.0, hold);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(hold);
  uint64_t generation = generation_;
  std::string userToken = caller->account->userToken;
  auto due = [&](Device* current) {
    return current && std::any_of(current->pushItems.begin(), current->pushItems.end(),
                                  [&](const PushItem& item) { return item.seq > after; });
  };
  // Devices may move in memory while the lock is released: look the device up after every wake.
  changed_.wait_until(lock, deadline, [&] {
    device = generation == generation_ && accountForTokenLocked(userToken) ? findDeviceLocked(deviceID) : nullptr;
    return stopping_ || !device || device->removed || due(device);
  });
  if (!device || device->removed) return ErrorReply(kInvalidCredentials, "Invalid credentials");

  cv::Array items;
  for (const auto& item : device->pushItems) {
    if (item.seq > after) items.push_back(PushReplyItem(item));
  }
  return cv::Value::Dict({{"cursor", cursorFor(device->lastSeq)}, {"items", items}});
}

}  // namespace cloudsim
