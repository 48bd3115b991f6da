/*
 * Exercises Timer on the test thread's own RunLoop, driven by runUntil and runFor, and on a
 * WorkerLoop thread. The cases cover the loop holding scheduled timers, due order, invalidation
 * from inside the block, and a repeating timer's cadence after a late firing. They also cover
 * fire(), scheduling rules, interval clamping and scheduling across threads. Blocks that must
 * never run call FAIL().
 */
#include "platform/runloop/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "platform/runloop/semaphore.h"
#include "platform/runloop/worker_loop_for_tests.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

TEST(TimerTest, OneShotFiresOnceOnItsLoopAndIsReleasedAfterwards) {
  RunLoop& loop = RunLoop::Current();
  int fired = 0;
  bool validDuringBlock = false;
  bool onLoopThread = false;
  std::weak_ptr<Timer> held;
  {
    std::shared_ptr<Timer> timer = Timer::Scheduled(0.01, false, [&](Timer& self) {
      ++fired;
      validDuringBlock = self.isValid();
      onLoopThread = loop.isCurrent();
    });
    EXPECT_EQ(timer->interval(), 0.0);
    EXPECT_FALSE(timer->repeats());
    held = timer;
  }
  // The caller dropped its reference: the loop keeps the scheduled timer.
  ASSERT_FALSE(held.expired());
  EXPECT_TRUE(loop.runUntil([&] { return fired > 0; }, 5));
  loop.runFor(0.03);
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(validDuringBlock);
  EXPECT_TRUE(onLoopThread);
  // The one-shot timer invalidated itself after firing, which erased it from the loop's table, and
  // the caller's reference was already gone.
  EXPECT_TRUE(held.expired());  // invalidated after firing and released by the loop
}

TEST(TimerTest, TimersFireInDueOrder) {
  RunLoop& loop = RunLoop::Current();
  std::vector<int> order;
  std::vector<std::shared_ptr<Timer>> timers;
  const double intervals[] = {0.04, 0.01, 0.03, 0.02, 0.01};
  for (int i = 0; i < 5; ++i) {
    timers.push_back(Timer::Scheduled(intervals[i], false, [&order, i](Timer&) { order.push_back(i); }));
  }
  std::vector<int> expected = {0, 1, 2, 3, 4};
  // The expected order comes from the actual fire dates, so {0.04, 0.01, 0.03, 0.02, 0.01} gives
  // {1, 4, 3, 2, 0}. Timer 1 comes before 4 because it was created first.
  std::stable_sort(expected.begin(), expected.end(),
                   [&](int a, int b) { return timers[a]->fireDate() < timers[b]->fireDate(); });
  EXPECT_TRUE(loop.runUntil([&] { return order.size() == 5; }, 5));
  EXPECT_EQ(order, expected);
}

TEST(TimerTest, RepeatingTimerInvalidatedFromItsBlockStopsAndReleasesTheBlock) {
  RunLoop& loop = RunLoop::Current();
  int fired = 0;
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> captureAlive = capture;
  std::weak_ptr<Timer> held = Timer::Scheduled(0.005, true, [&fired, capture](Timer& self) {
    ++*capture;
    if (++fired == 3) {
      self.invalidate();
      self.invalidate();  // harmless twice
      EXPECT_FALSE(self.isValid());
    }
  });
  // From here the block holds the only reference to the int, and the loop holds the only reference
  // to the timer.
  capture.reset();
  EXPECT_TRUE(loop.runUntil([&] { return fired >= 3; }, 5));
  loop.runFor(0.03);
  EXPECT_EQ(fired, 3);
  // invalidate moved the block out and dropped it, so its capture went once the firing's own
  // reference ended.
  EXPECT_TRUE(captureAlive.expired());
  EXPECT_TRUE(held.expired());
}

TEST(TimerTest, RepeatingTimerKeepsItsCadenceAndSkipsMissedFirings) {
  RunLoop& loop = RunLoop::Current();
  const auto interval = 20ms;
  std::vector<Timer::Clock::time_point> dueTimes;
  Timer::Clock::time_point blockEnded;
  std::shared_ptr<Timer> timer = Timer::Create(0.02, true, [&](Timer& self) {
    // Inside the block, fireDate() still reads this firing's due time, because fireDate_ moves
    // only after the block returns.
    dueTimes.push_back(self.fireDate());
    // In fireFromLoop, late is at least 75 ms, which is 3 whole 20 ms periods; plus 1 gives 4, so
    // the next due time is first + 80 ms.
    if (dueTimes.size() == 1) std::this_thread::sleep_for(75ms);  // miss three firings
    blockEnded = Timer::Clock::now();
  });
  const Timer::Clock::time_point first = timer->fireDate();
  EXPECT_DOUBLE_EQ(timer->interval(), 0.02);
  ASSERT_TRUE(timer->scheduleOn(loop));
  EXPECT_TRUE(loop.runUntil([&] { return dueTimes.size() == 1; }, 5));
  // The next firing is on the original grid and in the future, not a burst of catch-up firings.
  const Timer::Clock::time_point next = timer->fireDate();
  EXPECT_EQ((next - first) % interval, Timer::Clock::duration::zero());
  EXPECT_GE(next - first, 4 * interval);
  EXPECT_GT(next, blockEnded);
  EXPECT_TRUE(loop.runUntil([&] { return dueTimes.size() == 3; }, 5));
  for (const auto& due : dueTimes) EXPECT_EQ((due - first) % interval, Timer::Clock::duration::zero());
  // The loop keeps a scheduled repeating timer until it is invalidated.
  timer->invalidate();
}

TEST(TimerTest, FireRunsNowWithoutMovingTheSchedule) {
  RunLoop& loop = RunLoop::Current();
  int fired = 0;
  // An hour-long interval keeps the loop from firing it during the test, so fire() is the only
  // caller.
  std::shared_ptr<Timer> repeating = Timer::Scheduled(3600, true, [&](Timer&) { ++fired; });
  const auto due = repeating->fireDate();
  repeating->fire();
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(repeating->isValid());
  EXPECT_EQ(repeating->fireDate(), due);
  repeating->invalidate();
  repeating->fire();  // invalid: nothing
  EXPECT_EQ(fired, 1);

  std::shared_ptr<Timer> oneShot = Timer::Scheduled(3600, false, [&](Timer&) { ++fired; });
  std::weak_ptr<Timer> oneShotHeld = oneShot;
  oneShot->fire();
  EXPECT_EQ(fired, 2);
  EXPECT_FALSE(oneShot->isValid());
  oneShot.reset();
  // oneShot's fire() invalidated it on the loop's thread, which erased it from the table at once.
  EXPECT_TRUE(oneShotHeld.expired());  // the loop let go of it
  loop.runFor(0.01);
}

TEST(TimerTest, SchedulingRules) {
  RunLoop& loop = RunLoop::Current();
  std::shared_ptr<Timer> timer = Timer::Create(3600, true, nullptr);
  EXPECT_TRUE(timer->scheduleOn(loop));
  // Returns false because loop_ still points at a live loop.
  EXPECT_FALSE(timer->scheduleOn(loop));  // already scheduled
  timer->fire();                          // an empty block is allowed and does nothing
  timer->invalidate();
  EXPECT_TRUE(Timer::Create(1, false, nullptr)->isValid());

  // The timer is invalidated before scheduling, so scheduleOn returns false at its valid_ check,
  // and FAIL() would catch any firing.
  std::shared_ptr<Timer> invalid = Timer::Create(0.01, false, [](Timer&) { FAIL(); });
  invalid->invalidate();
  EXPECT_FALSE(invalid->scheduleOn(loop));
  loop.runFor(0.03);
}

TEST(TimerTest, OddIntervalsAreClampedSafely) {
  RunLoop& loop = RunLoop::Current();
  // NaN > 0.0001 is false, as for 0 and -5, so all three get the 0.0001 s floor and fire almost at
  // once.
  const double tiny[] = {0, -5, std::nan("")};
  int fired = 0;
  std::vector<std::shared_ptr<Timer>> timers;
  for (double interval : tiny) timers.push_back(Timer::Scheduled(interval, false, [&](Timer&) { ++fired; }));
  EXPECT_TRUE(loop.runUntil([&] { return fired == 3; }, 5));

  std::shared_ptr<Timer> far =
      Timer::Scheduled(std::numeric_limits<double>::infinity(), true, [](Timer&) { FAIL(); });
  EXPECT_GT(far->fireDate(), Timer::Clock::now() + std::chrono::hours(24 * 365));
  std::shared_ptr<Timer> huge = Timer::Scheduled(1e300, false, [](Timer&) { FAIL(); });
  loop.runFor(0.02);
  far->invalidate();
  huge->invalidate();
}

TEST(TimerTest, TimerScheduledOnAnotherThreadsLoopFiresThere) {
  testing::WorkerLoop worker;
  std::atomic<int> fired{0};
  std::atomic<bool> onWorker{true};
  Semaphore thirdFiring;
  std::shared_ptr<Timer> timer = Timer::Create(0.005, true, [&](Timer&) {
    if (std::this_thread::get_id() != worker.threadId()) onWorker = false;
    if (++fired == 3) thirdFiring.signal();
  });
  // From another thread, scheduleOn posts the insertion to the worker's loop instead of touching
  // its table.
  ASSERT_TRUE(timer->scheduleOn(worker.loop()));
  ASSERT_TRUE(thirdFiring.waitFor(10));
  EXPECT_TRUE(onWorker);

  // Invalidated from this thread: the worker's loop stops firing it and lets it go.
  std::weak_ptr<Timer> held = timer;
  timer->invalidate();
  timer.reset();
  Semaphore drained;
  // The test relies on the loop running this block after the erase that invalidate posted.
  worker.loop().post([&] { drained.signal(); });
  ASSERT_TRUE(drained.waitFor(10));
  const int firedAtInvalidation = fired;
  // 30 ms covers six 5 ms intervals with no firing.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(fired, firedAtInvalidation);
  EXPECT_TRUE(held.expired());
}

}  // namespace
}  // namespace cv
