#include "platform/core/root_path.h"

#include <cstdlib>

namespace cv {

std::string RootPrefix() {
  // Read on every call: the variable is set once before a program starts, and tests change it
  // between cases.
  const char* root = std::getenv("CORVANE_ROOT");
  if (!root) return {};
  std::string prefix(root);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix;
}

std::string RootPath(std::string_view absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/') return std::string(absolutePath);
  return RootPrefix() + std::string(absolutePath);
}

}  // namespace cv
