// The process table as the kernel shows it in /proc: process ids, executable paths, parents.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace cv::system {

// Every process id currently in /proc, ascending. nullopt with a POSIX error when /proc cannot be
// listed (ENOMEM when the list cannot be held).
std::optional<std::vector<pid_t>> ProcessIDs(HVError* error = nullptr);

// The executable of a process (the target of /proc/<pid>/exe); nullopt for kernel threads, vanished
// processes and processes we may not inspect. The kernel marks a replaced or deleted executable with
// " (deleted)"; that mark is dropped so callers see the path the process was started from.
std::optional<std::string> ExecutablePath(pid_t pid);

// The parent's process id (field 4 of /proc/<pid>/stat), or -1.
pid_t ParentProcessID(pid_t pid);

}  // namespace cv::system
