// Test support: a temporary folder exported as CORVANE_ROOT for the life of the object.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cv::security::testing {

// Creates a fresh folder and points CORVANE_ROOT at it, remembering any earlier value; the
// destructor puts that value back, or unsets the variable, and deletes the folder with everything
// in it, ignoring errors.
class ScopedRoot {
 public:
  ScopedRoot() {
    char name[] = "/tmp/corvane-keychain-test.XXXXXX";
    if (!::mkdtemp(name)) throw std::runtime_error("mkdtemp");
    path_ = name;
    if (const char* previous = std::getenv("CORVANE_ROOT")) previous_ = previous;
    ::setenv("CORVANE_ROOT", path_.c_str(), 1);
  }
  ~ScopedRoot() {
    if (previous_) {
      ::setenv("CORVANE_ROOT", previous_->c_str(), 1);
    } else {
      ::unsetenv("CORVANE_ROOT");
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScopedRoot(const ScopedRoot&) = delete;
  ScopedRoot& operator=(const ScopedRoot&) = delete;

  const std::string& path() const { return path_; }
  // Maps an absolute path into the folder: "/var/db/SystemKey" becomes "<path>/var/db/SystemKey",
  // so the argument must begin with a slash.
  std::string operator()(std::string_view absolutePath) const { return path_ + std::string(absolutePath); }

 private:
  std::string path_;
  std::optional<std::string> previous_;
};

}  // namespace cv::security::testing
