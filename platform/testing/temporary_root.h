// Test support: a temporary folder under /tmp that stands in for the file-system root while it
// lives. CORVANE_ROOT points at it, so every fixed path of the system resolves inside it; the
// previous value comes back and the folder is removed at destruction.
#pragma once

#include <string>
#include <string_view>

namespace cv::testing {

class TemporaryRoot {
 public:
  // `prefix` names the folder ("/tmp/<prefix>-XXXXXX"); the folder is 0755 so that unprivileged
  // children of a test can reach what the test places inside.
  explicit TemporaryRoot(std::string_view prefix = "corvane-test");
  virtual ~TemporaryRoot();
  TemporaryRoot(const TemporaryRoot&) = delete;
  TemporaryRoot& operator=(const TemporaryRoot&) = delete;

  const std::string& path() const { return path_; }
  // path() + absolutePath: where a fixed path of the system lives in this root.
  std::string operator()(std::string_view absolutePath) const { return path_ + std::string(absolutePath); }

 private:
  std::string path_;
  std::string previous_;
  bool hadPrevious_ = false;
};

}  // namespace cv::testing
