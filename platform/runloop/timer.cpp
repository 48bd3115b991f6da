#include "platform/runloop/timer.h"

#include <utility>

namespace cv {

namespace {

// The platform's floor for non-positive intervals.
constexpr double kMinimumInterval = 0.0001;

// An exception escaping a timer's block ends the program, as for every other block of the loop.
void Invoke(const Timer::Block& block, Timer& timer) noexcept {
  if (block) block(timer);
}

}  // namespace

std::shared_ptr<Timer> Timer::Create(double interval, bool repeats, Block block) {
  return std::make_shared<Timer>(PassKey{}, interval, repeats, std::move(block));
}

std::shared_ptr<Timer> Timer::Scheduled(double interval, bool repeats, Block block) {
  std::shared_ptr<Timer> timer = Create(interval, repeats, std::move(block));
  timer->scheduleOn(RunLoop::Current());
  return timer;
}

Timer::Timer(PassKey, double interval, bool repeats, Block block)
    : interval_(SecondsToDuration(interval > kMinimumInterval ? interval : kMinimumInterval)),
      repeats_(repeats),
      block_(std::make_shared<const Block>(std::move(block))),
      fireDate_(Clock::now() + interval_) {}

bool Timer::scheduleOn(RunLoop& loop) {
  if (loop.isOrphaned()) return false;
  Clock::time_point due;
  {
    std::lock_guard guard(lock_);
    if (!valid_ || !loop_.expired()) return false;
    loop_ = loop.weak_from_this();
    due = fireDate_;
  }
  if (loop.isCurrent()) {
    loop.insertTimer(shared_from_this(), due);
  } else {
    // The table belongs to the loop's thread. The loop outlives every block queued on it.
    loop.post([self = shared_from_this(), target = &loop, due] {
      if (self->isValid()) target->insertTimer(self, due);
    });
  }
  return true;
}

void Timer::invalidate() {
  // The loop's reference may be the last one.
  std::shared_ptr<Timer> self = shared_from_this();
  std::shared_ptr<const Block> released;
  std::shared_ptr<RunLoop> loop;
  {
    std::lock_guard guard(lock_);
    if (!valid_) return;
    valid_ = false;
    released = std::move(block_);
    loop = loop_.lock();
  }
  if (loop) {
    if (loop->isCurrent()) {
      loop->eraseTimer(this);
    } else {
      loop->post([self, target = loop.get()] { target->eraseTimer(self.get()); });
    }
  }
  // `released` goes here, outside the lock: destroying the block's captures may call back into
  // this timer. A firing in progress holds its own reference to the block.
}

bool Timer::isValid() const {
  std::lock_guard guard(lock_);
  return valid_;
}

void Timer::fire() {
  std::shared_ptr<Timer> self = shared_from_this();
  std::shared_ptr<const Block> block;
  {
    std::lock_guard guard(lock_);
    if (!valid_) return;
    block = block_;
  }
  Invoke(*block, *this);
  if (!repeats_) invalidate();
}

double Timer::interval() const {
  return repeats_ ? std::chrono::duration<double>(interval_).count() : 0.0;
}

Timer::Clock::time_point Timer::fireDate() const {
  std::lock_guard guard(lock_);
  return fireDate_;
}

void Timer::fireFromLoop(RunLoop& loop) {
  std::shared_ptr<Timer> self = shared_from_this();
  std::shared_ptr<const Block> block;
  {
    std::lock_guard guard(lock_);
    if (!valid_) return;
    block = block_;
  }
  Invoke(*block, *this);
  if (!repeats_) {
    invalidate();
    return;
  }
  // Keep the original cadence: the first multiple of the interval after the previous due time that
  // is still in the future.
  const Clock::time_point previous = tableKey_.due;
  const Clock::duration late = Clock::now() - previous;
  const auto periods = late.count() < 0 ? 1 : late / interval_ + 1;
  const Clock::time_point next = previous + interval_ * periods;
  {
    std::lock_guard guard(lock_);
    if (!valid_) return;
    fireDate_ = next;
  }
  loop.insertTimer(std::move(self), next);
}

}  // namespace cv
