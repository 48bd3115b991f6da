// libFuzzer target for the property-list readers (binary and XML, detected as in production):
// parse, and when that works, write the value in both formats and read it back.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/serialization/property_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv::plist;
  auto value = Parse(std::span<const uint8_t>(data, size));
  if (!value) return 0;
  for (Format format : {Format::Binary, Format::XML}) {
    auto bytes = Serialize(*value, format);
    // What we wrote we must read again.
    if (bytes && !Parse(*bytes)) std::abort();
  }
  return 0;
}
