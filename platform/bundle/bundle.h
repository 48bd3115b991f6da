// Bundles and their information dictionaries.
//
// A bundle is either a bundle folder ("X.app/Contents/Info.plist", "Contents/MacOS/<executable>",
// "Contents/Resources") or a plain executable whose XML Info.plist the build embedded in the ELF
// section ".info_plist" (cmake: corvane_embed_info_plist). Bundles are immutable values; the
// main bundle is loaded once per process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/value.h"

namespace cv {

class Bundle {
 public:
  // A bundle folder, or a plain executable file (its folder acts as the bundle folder). Fails
  // when the path does not exist or is neither, or when the information property list it
  // carries is unreadable or malformed. A bundle without any information property list has an
  // empty information dictionary.
  static std::optional<Bundle> AtPath(const std::string& path, HVError* error = nullptr);

  // The bundle of an executable: the enclosing "X.app" when the executable lies in
  // "X.app/Contents/MacOS/", else the executable itself with its embedded information dictionary.
  static std::optional<Bundle> ForExecutable(const std::string& executablePath, HVError* error = nullptr);

  // The running program's bundle. Never fails: a program whose information dictionary cannot be
  // read gets an empty one (its paths are still right).
  static const Bundle& Main();

  // Always a dictionary (possibly empty).
  const Value& infoDictionary() const { return info_; }
  // CFBundleIdentifier; empty when absent or not a string.
  std::string bundleIdentifier() const;
  // The value for the key, or nullptr.
  const Value* objectForInfoDictionaryKey(std::string_view key) const { return info_.find(key); }

  const std::string& bundlePath() const { return bundlePath_; }
  // Empty when a bundle folder names no executable.
  const std::string& executablePath() const { return executablePath_; }
  // "Contents/Resources" of a bundle folder; the folder of a plain executable.
  const std::string& resourcePath() const { return resourcePath_; }

 private:
  Bundle() = default;

  static std::optional<Bundle> FolderBundle(const std::string& folder, HVError* error);
  static std::optional<Bundle> PlainExecutable(const std::string& executable, const std::string& readFrom,
                                               HVError* error);

  Value info_ = Value(Dictionary{});
  std::string bundlePath_;
  std::string executablePath_;
  std::string resourcePath_;
};

// The XML information property list embedded in an executable's ".info_plist" section. An ELF
// file without the section, and a file that is not ELF at all (a script), give an empty
// dictionary; a section that is too large or does not hold a dictionary property list fails.
std::optional<Value> ReadEmbeddedInfoPlist(const std::string& executablePath, HVError* error = nullptr);

}  // namespace cv
