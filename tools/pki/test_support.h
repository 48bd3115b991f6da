// Test fixtures around the test PKI: a temporary root whose platform anchor is the test anchor, and
// helper processes that live until the test lets them go.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/pki/test_pki.h"

namespace cv::pki {

// A fresh folder set as CORVANE_ROOT for the object's lifetime, with the shared test PKI's anchor
// installed as the platform anchor. The previous CORVANE_ROOT comes back and the folder is removed
// at destruction.
class ScratchRoot {
 public:
  explicit ScratchRoot(KeyType keyType = KeyType::ECP256);
  ~ScratchRoot();
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const TestPKI& pki() const { return pki_; }

 private:
  std::string path_;
  std::optional<std::string> previousRoot_;
  const TestPKI& pki_;
};

// A program started with a pipe as its standard input; it is told to end by closing the pipe and
// is killed at destruction if it is still running.
class ChildProcess {
 public:
  static std::optional<ChildProcess> Start(const std::string& path, const std::vector<std::string>& arguments = {});
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Closes its standard input and waits; the exit status, or 128 + signal.
  int stop();
  // Kills and reaps it, so its process id no longer names it.
  void kill();

 private:
  ChildProcess(pid_t pid, int input) : pid_(pid), input_(input) {}
  pid_t pid_ = -1;
  int input_ = -1;
};

// Copies a file (keeping its mode); false on failure.
bool CopyFile(const std::string& from, const std::string& to);
// Builds <folder>/<name>.app with Contents/Info.plist naming `executable` (copied from
// `executableSource` into Contents/MacOS/) and a resource file Contents/Resources/strings.txt.
std::optional<std::string> MakeBundle(const std::string& folder, const std::string& name,
                                      const std::string& executableSource, const std::string& identifier);

}  // namespace cv::pki
