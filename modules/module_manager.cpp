/*
 * Reports installed modules as the sorted entry names of one fixed store folder under the platform
 * root, through a single function-local static instance.
 */
#include "modules/module_manager.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/core/root_path.h"

namespace {
constexpr const char* kModuleStore = "/Library/Corvane/Hub/Modules";
}

HVModuleManager& HVModuleManager::sharedManager() {
  static HVModuleManager manager;
  return manager;
}

std::optional<std::vector<std::string>> HVModuleManager::installedModules() const {
  std::error_code error;
  std::filesystem::directory_iterator entries(cv::RootPath(kModuleStore), error);
  if (error) return std::nullopt;
  std::vector<std::string> names;
  // increment(error) rather than ++ turns a failure partway through the listing into nullopt
  // below, instead of a silently short list.
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    names.push_back(entries->path().filename().string());
  }
  if (error) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}
