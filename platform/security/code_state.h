// Internal: what a code object holds.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/security/signature_storage.h"
#include "platform/security/static_code.h"

namespace cv::security {

// A pidfd becomes readable once its process has exited (zombies included).
inline bool PidFDProcessIsAlive(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 0;
}

// The executable and the signature are read once, when the code object is made, so every later
// question (validity, signing information) is answered about the same bytes even if the files at
// the path are swapped in between.
struct StaticCode::State {
  std::string path;                    // the file, or the bundle folder
  std::optional<BundleLayout> bundle;  // set for bundles
  std::string mainExecutablePath;

  int executableFd = -1;                       // the main executable (for running code: what runs)
  uint64_t executableLength = 0;               // bytes the executable hash covers
  std::optional<EmbeddedSignature> signature;  // none: unsigned
  OSStatus signatureStatus = errSecSuccess;    // why the signature could not be read, if it could not

  // Running code only.
  bool running = false;
  pid_t pid = 0;
  int pidfd = -1;    // another process, pinned; -1 for the program itself
  dev_t device = 0;  // identity of the executable it runs
  ino_t inode = 0;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (pidfd >= 0) ::close(pidfd);
    if (executableFd >= 0) ::close(executableFd);
  }

  // Reads the signature that belongs to `executableFd` (set before): the file's trailer, or the
  // bundle's signature files. A failure is kept in signatureStatus for the checks to report.
  void loadSignature();
};

}  // namespace cv::security
