// Runs a program to completion, the way the platform's task class does: the child inherits the
// environment, standard input and whatever output is not captured; captured output arrives through
// pipes that are drained together, so a child that writes a lot to both never stalls.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace cv::system {

struct TaskRequest {
  std::string launchPath;               // absolute path; no PATH search
  std::vector<std::string> arguments;   // argv[1...]; argv[0] is the launch path
  bool captureStandardOutput = false;
  bool captureStandardError = false;
};

struct TaskResult {
  int exitCode = 0;           // the child's exit status when it exited
  int terminationSignal = 0;  // non-zero when a signal ended it
  std::string standardOutput;
  std::string standardError;

  // One status for callers that compare with 0: the exit status, or 128 + the signal number for a
  // child that a signal ended (the shell's convention), so a killed child never reads as success.
  int status() const { return terminationSignal != 0 ? 128 + terminationSignal : exitCode; }
};

// Starts the program (posix_spawn: exec failures such as a missing file come back as errors, every
// descriptor above 2 is closed in the child, signal mask and dispositions are reset), drains the
// captured pipes, waits for it and returns how it ended. nullopt with a POSIX error when it could
// not be started or waited for.
//
// Output is collected until the child exits; a grandchild that keeps an inherited pipe open does
// not hold the caller up.
std::optional<TaskResult> RunProcess(const TaskRequest& request, HVError* error = nullptr);

}  // namespace cv::system
