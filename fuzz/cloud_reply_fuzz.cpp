// libFuzzer target for what the cloud library reads from the network and from hvnc.ini: request
// replies, push items and the configuration file. None may crash, whatever the bytes.
#include <cstdint>
#include <string_view>

#include "cloudlink/cnp_push_items.h"
#include "cloudlink/hvnc/json_depth.h"
#include "cloudlink/hvnc_ini.h"
#include "cloudlink/reply_decoding.h"
#include "platform/serialization/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  HVError error;
  if (auto reply = DecodeCloudReply(text, &error); reply && reply->isArray()) {
    for (const auto& item : *reply->array()) {
      cnp::PushItemFromValue(item);
      cnp::CommandFromValue(item);
    }
  }
  hvnc::JsonNestingWithin(text, 512);
  ParseHvncIni(text, "/fuzz/hvnc.ini", &error);
  return 0;
}
