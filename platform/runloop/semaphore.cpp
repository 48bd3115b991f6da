#include "platform/runloop/semaphore.h"

#include "platform/runloop/run_loop.h"

namespace cv {

bool Semaphore::signal() {
  // Notify under the lock: a waiter that returns may destroy the semaphore at once.
  std::lock_guard guard(lock_);
  // Waiters beyond the count already granted will take this one.
  const bool wakesWaiter = waiters_ > count_;
  ++count_;
  available_.notify_one();
  return wakesWaiter;
}

void Semaphore::wait() {
  std::unique_lock guard(lock_);
  ++waiters_;
  available_.wait(guard, [this] { return count_ > 0; });
  --waiters_;
  --count_;
}

bool Semaphore::waitFor(double seconds) {
  const auto deadline = RunLoop::Clock::now() + SecondsToDuration(seconds);
  std::unique_lock guard(lock_);
  ++waiters_;
  const bool taken = available_.wait_until(guard, deadline, [this] { return count_ > 0; });
  --waiters_;
  if (taken) --count_;
  return taken;
}

}  // namespace cv
