// Timers that fire on a run loop, one-shot or repeating.
//
// A scheduled timer is held by its loop until it is invalidated, so it keeps firing after its creator
// drops its reference. Repeating timers keep their schedule: the next firing is the previous due time
// plus the interval, and firings missed while the loop was busy are skipped, not bunched up.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/runloop/run_loop.h"

namespace cv {

class Timer : public std::enable_shared_from_this<Timer> {
  struct PassKey {};

 public:
  using Clock = RunLoop::Clock;
  using Block = std::function<void(Timer&)>;

  // Intervals of zero, negative or NaN seconds become 0.1 ms; the first firing is one interval after
  // creation. The block is copied into the timer and receives the timer when it fires.
  static std::shared_ptr<Timer> Create(double interval, bool repeats, Block block);
  // Create() and schedule on the calling thread's loop.
  static std::shared_ptr<Timer> Scheduled(double interval, bool repeats, Block block);

  Timer(PassKey, double interval, bool repeats, Block block);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Adds the timer to `loop`, from any thread. A fire date already past fires as soon as the loop
  // runs. False when the timer is invalid, already scheduled, or the loop's thread has ended.
  bool scheduleOn(RunLoop& loop);

  // Stops the timer for good and releases its block. On the loop's thread (including from the
  // block itself) no further firing starts once it returns; from another thread, a firing already
  // under way on the loop finishes.
  void invalidate();
  bool isValid() const;

  // Runs the block now on the calling thread without moving a repeating timer's schedule; a
  // one-shot timer is invalidated afterwards. Does nothing on an invalid timer.
  void fire();

  // The repeat interval in seconds; 0 for a one-shot timer.
  double interval() const;
  bool repeats() const { return repeats_; }
  // When the timer fires next (for an invalid timer: when it would have).
  Clock::time_point fireDate() const;

 private:
  friend class RunLoop;

  // Called by the loop when the timer is due.
  void fireFromLoop(RunLoop& loop);

  const Clock::duration interval_;
  const bool repeats_;

  mutable std::mutex lock_;  // guards the fields below
  bool valid_ = true;
  std::shared_ptr<const Block> block_;
  Clock::time_point fireDate_;
  std::weak_ptr<RunLoop> loop_;

  // Position in the loop's table; touched only on that loop's thread.
  RunLoop::TimerKey tableKey_;
};

}  // namespace cv
