/*
 * Runs timers on real run loops: a repeating one that stops itself, an unscheduled one that fires
 * only after scheduleOn, and one created on a worker thread that fires only on that thread's loop.
 */
#include "foundation/timer_utils.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "foundation/thread_utils.h"
#include "platform/runloop/run_loop.h"

namespace {

TEST(TimerUtilsTest, ScheduledTimerFiresOnTheCurrentLoopAndPassesItself) {
  cv::RunLoop& loop = cv::RunLoop::Current();
  int fired = 0;
  cv::Timer* seen = nullptr;
  std::shared_ptr<cv::Timer> timer = hv::scheduledTimerWithTimeInterval(0.005, true, [&](cv::Timer& self) {
    seen = &self;
    // Invalidating on the second firing stops the repeat. The runFor below confirms no third
    // firing.
    if (++fired == 2) self.invalidate();
  });
  EXPECT_DOUBLE_EQ(timer->interval(), 0.005);
  EXPECT_TRUE(loop.runUntil([&] { return fired == 2; }, 5));
  loop.runFor(0.02);
  EXPECT_EQ(fired, 2);
  // The block receives the same Timer object the factory returned.
  EXPECT_EQ(seen, timer.get());
  EXPECT_FALSE(timer->isValid());
}

TEST(TimerUtilsTest, UnscheduledTimerWaitsForALoopAndKeepsItsOwnCopyOfTheBlock) {
  cv::RunLoop& loop = cv::RunLoop::Current();
  int firstBlockRuns = 0;
  int laterBlockRuns = 0;
  hv::TimerBlock block = [&](cv::Timer&) { ++firstBlockRuns; };
  std::shared_ptr<cv::Timer> timer = hv::timerWithTimerInterval(0.005, false, block);
  // Reassigning the caller's variable leaves the timer's copy untouched.
  block = [&](cv::Timer&) { ++laterBlockRuns; };  // the timer copied the first one

  loop.runFor(0.02);
  EXPECT_EQ(firstBlockRuns, 0);  // not on any loop yet
  EXPECT_TRUE(timer->isValid());

  ASSERT_TRUE(timer->scheduleOn(loop));
  EXPECT_TRUE(loop.runUntil([&] { return firstBlockRuns == 1; }, 5));
  EXPECT_EQ(laterBlockRuns, 0);
  // A non-repeating timer is invalid after its single firing.
  EXPECT_FALSE(timer->isValid());
}

TEST(TimerUtilsTest, TimersBelongToTheLoopOfTheThreadThatCreatesThem) {
  std::thread::id firedOn;
  bool done = false;
  std::shared_ptr<hv::Thread> thread = hv::threadWithBlock([&] {
    cv::RunLoop& own = cv::RunLoop::Current();
    auto timer = hv::scheduledTimerWithTimeInterval(0.005, false, [&](cv::Timer&) {
      firedOn = std::this_thread::get_id();
    });
    // The worker runs its own loop until the timer, having fired once, is no longer valid.
    done = own.runUntil([&] { return !timer->isValid(); }, 5);
  });
  ASSERT_TRUE(thread->start());
  // The main loop does not carry the worker's timer.
  cv::RunLoop::Current().runFor(0.02);
  // firedOn and done are read only after join, once the worker has finished writing them.
  ASSERT_TRUE(thread->join());
  EXPECT_TRUE(done);
  EXPECT_NE(firedOn, std::thread::id());
  EXPECT_NE(firedOn, std::this_thread::get_id());
}

}  // namespace
