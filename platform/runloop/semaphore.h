// A counting semaphore whose waits can time out, for threads that wait for a reply or for the end of
// a piece of work on another thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace cv {

class Semaphore {
 public:
  explicit Semaphore(unsigned initialCount = 0) : count_(initialCount) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Adds one to the count, from any thread. Returns true when a waiting thread takes it.
  bool signal();
  // Takes one from the count, waiting as long as it is zero.
  void wait();
  // As wait(), but gives up after `seconds` (NaN or negative: does not wait); true when taken.
  bool waitFor(double seconds);

 private:
  std::mutex lock_;  // guards count_ and waiters_
  std::condition_variable available_;
  unsigned long count_;
  unsigned long waiters_ = 0;
};

}  // namespace cv
