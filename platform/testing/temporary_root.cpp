/*
 * Creates a fresh folder under /tmp with mkdtemp, makes it 0755 and points CORVANE_ROOT at it for
 * the object's lifetime. The destructor puts back the earlier value of the variable, or unsets it
 * if there was none, and then removes the folder's tree.
 */
#include "platform/testing/temporary_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/fs/files.h"

namespace cv::testing {

TemporaryRoot::TemporaryRoot(std::string_view prefix) {
  std::string pattern = "/tmp/" + std::string(prefix) + "-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data())) {
    path_ = name.data();
    ::chmod(path_.c_str(), 0755);
  }
  if (const char* previous = std::getenv("CORVANE_ROOT")) {
    hadPrevious_ = true;
    previous_ = previous;
  }
  ::setenv("CORVANE_ROOT", path_.c_str(), 1);
}

TemporaryRoot::~TemporaryRoot() {
  if (hadPrevious_) {
    ::setenv("CORVANE_ROOT", previous_.c_str(), 1);
  } else {
    ::unsetenv("CORVANE_ROOT");
  }
  // An empty path_ means mkdtemp failed, so there is no folder to remove.
  if (!path_.empty()) fs::RemoveTree(path_);
}

}  // namespace cv::testing
