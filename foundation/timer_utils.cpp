/*
 * Forwards both timer factories to cv::Timer: Scheduled attaches the timer to the calling thread's
 * loop, while Create leaves it for a later scheduleOn.
 */
#include "foundation/timer_utils.h"

namespace hv {

std::shared_ptr<cv::Timer> scheduledTimerWithTimeInterval(double interval, bool repeats, TimerBlock block) {
  return cv::Timer::Scheduled(interval, repeats, std::move(block));
}

std::shared_ptr<cv::Timer> timerWithTimerInterval(double interval, bool repeats, TimerBlock block) {
  return cv::Timer::Create(interval, repeats, std::move(block));
}

}  // namespace hv
