/*
 * Parses push items and commands from decoded wire values and describes them for logs.
 * PushItemFromValue dispatches on a string "kind": events need a string name, and commands go
 * through CommandFromValue. Any other shape yields nullopt.
 */
#include "cloudlink/cnp_push.h"

#include "cloudlink/cnp_push_items.h"
#include "platform/core/format.h"

std::string Describe(const CNPPushEvent& event) { return cv::Format("<CNPPushEvent %@>", event.name); }

std::string Describe(const CNPPushCommand& command) {
  return cv::Format("<CNPPushCommand %@ id: %@ params: %@>", command.name, command.commandID, command.params);
}

namespace cnp {

std::optional<CNPPushCommand> CommandFromValue(const cv::Value& value) {
  const cv::Value* identifier = value.find("command_id");
  const cv::Value* name = value.find("name");
  const cv::Value* params = value.find("params");
  // command_id and name must both be strings. For example, {"kind": "command", "name": "x"} fails
  // here for lack of an id.
  if (!identifier || !identifier->isString() || !name || !name->isString()) return std::nullopt;
  // params may be missing, null, or a dictionary. Any other type rejects the whole command, and
  // missing or null leaves params empty.
  if (params && !params->isDictionary() && !params->isNull()) return std::nullopt;
  CNPPushCommand command;
  command.commandID = *identifier->string();
  command.name = *name->string();
  if (params && params->isDictionary()) command.params = *params->dictionary();
  return command;
}

std::optional<PushItem> PushItemFromValue(const cv::Value& value) {
  const cv::Value* kind = value.find("kind");
  if (!kind || !kind->isString()) return std::nullopt;
  if (*kind->string() == "event") {
    const cv::Value* name = value.find("name");
    if (!name || !name->isString()) return std::nullopt;
    return PushItem(CNPPushEvent{*name->string()});
  }
  // A command item is the command object itself with "kind" added. The extra key does not disturb
  // CommandFromValue, which reads only its own three keys.
  if (*kind->string() == "command") {
    if (auto command = CommandFromValue(value)) return PushItem(std::move(*command));
  }
  return std::nullopt;
}

}  // namespace cnp
