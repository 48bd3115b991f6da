// Process-wide state of the agent core. Everything here belongs to the main thread: start-up, the
// timers and the blocks posted to the main queue are the only code that touches it.
#pragma once

#include <memory>

#include "platform/runloop/timer.h"

struct HVAgentState {
  // The bootstrap token file was secure when the agent started (evaluated once, early).
  bool bootstrapInstalled = false;
  // Start-up stored a newly registered device or user.
  bool newUser = false;

  // The daily tasks that run while an account is logged in; nil when not scheduled.
  std::shared_ptr<cv::Timer> commandsTimer;
  std::shared_ptr<cv::Timer> pingTimer;
  std::shared_ptr<cv::Timer> appsTimer;
  std::shared_ptr<cv::Timer> accountTimer;

  // Invalidates the four task timers and forgets them.
  void releaseTaskTimers();
};

// The one instance; only the main thread may use it.
HVAgentState& AgentState();
