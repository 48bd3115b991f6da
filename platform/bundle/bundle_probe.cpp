// Test helper: prints what Bundle::Main() sees in this process, as an XML property list.
// With "--delete-self" it first removes its own executable, as a self-update replaces it.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/bundle/bundle.h"
#include "platform/serialization/property_list.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--delete-self") == 0) {
    char path[4096] = {};
    if (::readlink("/proc/self/exe", path, sizeof path - 1) <= 0 || ::unlink(path) != 0) return 2;
  }
  const cv::Bundle& main = cv::Bundle::Main();
  const cv::Value report = cv::Value::Dict({{"bundlePath", main.bundlePath()},
                                            {"executablePath", main.executablePath()},
                                            {"resourcePath", main.resourcePath()},
                                            {"bundleIdentifier", main.bundleIdentifier()},
                                            {"info", main.infoDictionary()}});
  auto bytes = cv::plist::Serialize(report, cv::plist::Format::XML);
  if (!bytes) return 1;
  std::fwrite(bytes->data(), 1, bytes->size(), stdout);
  return 0;
}
