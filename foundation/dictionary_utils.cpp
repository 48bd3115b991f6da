/*
 * Serializes before touching the file, so a dictionary that cannot be serialized leaves the file
 * as it was; only then creates the file with the given permissions and writes in place.
 */
#include "foundation/dictionary_utils.h"

#include "platform/fs/files.h"
#include "platform/serialization/property_list.h"

namespace hv {

bool writeToFile(const cv::Dictionary& dictionary, const std::string& path, mode_t permissions, HVError* error) {
  auto bytes = cv::plist::Serialize(cv::Value(dictionary), cv::plist::Format::XML, error);
  if (!bytes) return false;
  if (!cv::fs::CreateFileWithPermissions(path, permissions, error)) return false;
  return cv::fs::WriteFileInPlace(path, *bytes, error);
}

}  // namespace hv
