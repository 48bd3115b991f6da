#pragma once

#include <string>

// The branch and revision the build recorded in the main bundle's "VersionControl" entry; both empty
// when the information dictionary or the entry is missing.
struct HVVersionControl {
  std::string branch;
  std::string revision;
};
HVVersionControl HVMainBundleVersionControl();
