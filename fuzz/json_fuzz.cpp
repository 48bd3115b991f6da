// libFuzzer target for the JSON reader: parse, and when that works, write compact and pretty
// text and read it back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/serialization/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv::json;
  auto value = Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  for (Style style : {Style::Compact, Style::Pretty}) {
    auto text = Serialize(*value, style);
    if (text && !Parse(*text)) std::abort();
  }
  return 0;
}
