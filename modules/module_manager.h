// HVModuleManager: the single authority for the product's modules on the Mac.
//
// There is no registry of modules: the set of installed modules is the listing of the module
// store folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

class HVModuleManager {
 public:
  static HVModuleManager& sharedManager();

  // The entry names of the module store, sorted; nil when the store folder does not exist or
  // cannot be read.
  std::optional<std::vector<std::string>> installedModules() const;

 private:
  HVModuleManager() = default;
};
