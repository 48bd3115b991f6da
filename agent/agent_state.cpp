/*
 * Releases the four task timers and hands out the single HVAgentState, which is created on first
 * use from the main thread.
 */
#include "agent/agent_state.h"

#include <cassert>

#include "platform/runloop/run_loop.h"

void HVAgentState::releaseTaskTimers() {
  for (std::shared_ptr<cv::Timer>* timer : {&commandsTimer, &pingTimer, &appsTimer, &accountTimer}) {
    if (*timer) (*timer)->invalidate();
    timer->reset();
  }
}

HVAgentState& AgentState() {
  assert(cv::RunLoop::IsMainThread());
  static HVAgentState state;
  return state;
}
