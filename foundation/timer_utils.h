// Block-based timers on the run loop of the calling thread.
#pragma once

#include <functional>
#include <memory>

#include "platform/runloop/timer.h"

namespace hv {

using TimerBlock = std::function<void(cv::Timer&)>;

// A timer scheduled on the calling thread's run loop. The loop keeps it until it is invalidated; the
// block (copied into the timer) receives the timer at each firing and is released on invalidation.
std::shared_ptr<cv::Timer> scheduledTimerWithTimeInterval(double interval, bool repeats, TimerBlock block);
// The same timer, not yet scheduled (see cv::Timer::scheduleOn).
std::shared_ptr<cv::Timer> timerWithTimerInterval(double interval, bool repeats, TimerBlock block);

}  // namespace hv
