// Wire forms of commands and push items (PROTOCOL.md). Internal to libcloudlink.
#pragma once

#include <optional>
#include <variant>

#include "cloudlink/cnp_push.h"

namespace cnp {

// {"command_id": s, "name": s, "params": {...}}; "params" may be absent (empty).
std::optional<CNPPushCommand> CommandFromValue(const cv::Value& value);

// {"kind": "event", "name": s} or {"kind": "command", ...command}; nullopt for anything else.
using PushItem = std::variant<CNPPushEvent, CNPPushCommand>;
std::optional<PushItem> PushItemFromValue(const cv::Value& value);

}  // namespace cnp
