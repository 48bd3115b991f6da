/*
 * Checks the run loop's contract from the test's initial thread, which owns the main loop: one
 * loop per thread, run calls ending on stop and timeout, refusal of nested and foreign runs,
 * ordering of posted blocks, Asio work on the loop thread, dropping of work by a loop whose thread
 * ended, and moving the main loop with MarkMainThread. Most tests run RunLoop::Current() on this
 * thread, so a stop left unconsumed in one test would end the next test's run early.
 */
#include "platform/runloop/run_loop.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runloop/main_queue.h"
#include "platform/runloop/semaphore.h"
#include "platform/runloop/timer.h"
#include "platform/runloop/worker_loop_for_tests.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

TEST(RunLoopTest, EachThreadHasItsOwnLoopAndTheInitialThreadOwnsTheMainLoop) {
  RunLoop& here = RunLoop::Current();
  EXPECT_EQ(&here, &RunLoop::Main());
  EXPECT_TRUE(RunLoop::IsMainThread());
  EXPECT_TRUE(here.isCurrent());

  RunLoop* there = nullptr;
  bool thereIsMain = true;
  bool thereIsCurrent = false;
  // The thread's loop ends with the thread, so its address is only compared after the join and
  // never used.
  std::thread([&] {
    there = &RunLoop::Current();
    thereIsMain = RunLoop::IsMainThread();
    thereIsCurrent = there->isCurrent() && !RunLoop::Main().isCurrent();
    EXPECT_EQ(there, &RunLoop::Current());  // created once per thread
  }).join();
  EXPECT_NE(there, &here);
  EXPECT_FALSE(thereIsMain);
  EXPECT_TRUE(thereIsCurrent);
}

TEST(RunLoopTest, RunIdlesUntilAnotherThreadStopsIt) {
  RunLoop& loop = RunLoop::Current();
  std::atomic<bool> stopIssued{false};
  bool runningInBlock = false;
  Semaphore blockRan;
  // The stopper waits until a block has run inside run() before stopping, so the stop ends a
  // running loop rather than one not yet started.
  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    loop.post([&] {
      runningInBlock = loop.isRunning();
      blockRan.signal();
    });
    blockRan.wait();
    std::this_thread::sleep_for(20ms);
    stopIssued = true;
    loop.stop();
  });
  loop.run();  // nothing is scheduled at first: must wait for stop(), not return
  EXPECT_TRUE(stopIssued);
  EXPECT_TRUE(runningInBlock);
  EXPECT_FALSE(loop.isRunning());
  stopper.join();
}

TEST(RunLoopTest, StopBeforeRunEndsTheNextRunOnlyOnce) {
  RunLoop& loop = RunLoop::Current();
  // The stop arrives with nothing running: runFor ends at once and returns true, the next runUntil
  // goes by its predicate, and the last runFor uses its full timeout.
  loop.stop();
  EXPECT_TRUE(loop.runFor(5));  // ends at once, reporting the stop
  bool ran = false;
  loop.post([&] { ran = true; });
  EXPECT_TRUE(loop.runUntil([&] { return ran; }, 5));
  EXPECT_FALSE(loop.runFor(0.01));  // the stop was consumed: this one times out
}

TEST(RunLoopTest, RunUntilReportsThePredicateAtTimeoutAndStop) {
  RunLoop& loop = RunLoop::Current();
  EXPECT_FALSE(loop.runUntil([] { return false; }, 0.02));
  // The predicate is checked before any wait, so a zero timeout still returns true.
  EXPECT_TRUE(loop.runUntil([] { return true; }, 0));

  int step = 0;
  loop.post([&] { step = 1; });
  loop.post([&] {
    step = 2;
    loop.stop();
  });
  loop.post([&] { step = 3; });
  // The stop inside the second block ends the run with step at 2, so runUntil returns the
  // predicate's false; the third block stays queued for the next run.
  EXPECT_FALSE(loop.runUntil([&] { return step == 3; }, 5));
  EXPECT_EQ(step, 2);
  EXPECT_TRUE(loop.runUntil([&] { return step == 3; }, 5));  // the rest is still queued
}

TEST(RunLoopTest, RunCallsFromTheWrongPlaceReturnAtOnce) {
  RunLoop& loop = RunLoop::Current();
  bool nestedStopped = true;
  bool nestedFinished = false;
  bool sawRunning = false;
  loop.post([&] {
    sawRunning = loop.isRunning();
    // Inside a running block runFor returns false at once, and runUntil returns its predicate's
    // value without waiting, here false.
    nestedStopped = loop.runFor(30);  // nested: refused
    nestedFinished = loop.runUntil([] { return false; }, 30) == false;
  });
  EXPECT_TRUE(loop.runUntil([&] { return nestedFinished; }, 5));
  EXPECT_TRUE(sawRunning);
  EXPECT_FALSE(nestedStopped);

  // Another thread may not run this loop.
  bool foreignRunReturned = false;
  // A thread that does not own the loop gets an immediate return from run() instead of a blocked
  // join.
  std::thread([&] {
    loop.run();
    foreignRunReturned = true;
  }).join();
  EXPECT_TRUE(foreignRunReturned);
}

TEST(RunLoopTest, BlocksPostedToAnotherThreadsLoopRunThereInOrder) {
  testing::WorkerLoop worker;
  // Written only by blocks on the worker, and read here only after the last block signals.
  std::vector<int> order;  // touched only on the worker
  bool onWorker = true;
  Semaphore done;
  for (int i = 0; i < 50; ++i) {
    worker.loop().post([&, i] {
      if (std::this_thread::get_id() != worker.threadId() || !worker.loop().isCurrent()) onWorker = false;
      order.push_back(i);
      if (i == 49) done.signal();
    });
  }
  ASSERT_TRUE(done.waitFor(10));
  EXPECT_TRUE(onWorker);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(RunLoopTest, MainQueueRunsEveryBlockOnTheMainThreadInPerThreadOrder) {
  // 8 threads of 250 blocks make 2000; only each thread's own order is checked, since blocks from
  // different threads may interleave.
  constexpr int kThreads = 8;
  constexpr int kBlocksPerThread = 250;
  std::mutex seenLock;
  std::map<int, std::vector<int>> seen;
  std::atomic<int> total{0};
  std::atomic<bool> allOnMain{true};

  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kBlocksPerThread; ++i) {
        PostToMainQueue([&, t, i] {
          if (!RunLoop::IsMainThread()) allOnMain = false;
          {
            std::lock_guard guard(seenLock);
            seen[t].push_back(i);
          }
          ++total;
        });
      }
    });
  }
  EXPECT_TRUE(RunLoop::Main().runUntil([&] { return total == kThreads * kBlocksPerThread; }, 20));
  for (auto& poster : posters) poster.join();
  EXPECT_TRUE(allOnMain);
  ASSERT_EQ(seen.size(), size_t{kThreads});
  for (auto& [thread, order] : seen) {
    ASSERT_EQ(order.size(), size_t{kBlocksPerThread}) << "thread " << thread;
    for (int i = 0; i < kBlocksPerThread; ++i) ASSERT_EQ(order[i], i) << "thread " << thread;
  }
}

TEST(RunLoopTest, TheContextCarriesAsioWorkOnTheLoopThread) {
  RunLoop& loop = RunLoop::Current();
  asio::steady_timer wait(loop.context(), 5ms);
  bool completed = false;
  wait.async_wait([&](const std::error_code& error) { completed = !error && loop.isCurrent(); });
  EXPECT_TRUE(loop.runUntil([&] { return completed; }, 5));
}

TEST(RunLoopTest, AnEndedThreadsLoopDropsItsTimersAndLaterPosts) {
  std::shared_ptr<RunLoop> orphan;
  std::shared_ptr<Timer> timer;
  auto capture = std::make_shared<int>(7);
  std::weak_ptr<int> captureAlive = capture;
  // The capture is moved into the thread and then into the timer's block, so the weak pointer
  // expires only when that block is released.
  std::thread([&, capture = std::move(capture)]() mutable {
    orphan = RunLoop::Current().shared_from_this();
    timer = Timer::Scheduled(3600, true, [capture = std::move(capture)](Timer&) {});
  }).join();
  // Ending the thread orphaned its loop, which invalidated the 3600-second timer and released its
  // block without running it.
  EXPECT_FALSE(timer->isValid());
  EXPECT_TRUE(captureAlive.expired());  // the block went with the invalidation

  auto posted = std::make_shared<int>(1);
  std::weak_ptr<int> postedAlive = posted;
  // A post to an orphaned loop is dropped, so the block and its capture are destroyed without
  // running.
  orphan->post([posted = std::move(posted)] {});
  EXPECT_TRUE(postedAlive.expired());
  EXPECT_FALSE(Timer::Create(0.01, false, nullptr)->scheduleOn(*orphan));
}

TEST(RunLoopTest, MarkMainThreadMovesTheMainLoopToTheCallingThread) {
  // Changes process-wide state: done in a child process, with Asio's fork protocol.
  asio::io_context& mainContext = RunLoop::Main().context();
  // The child shares no threads with the parent; notify_fork keeps the main loop's context usable
  // in both processes.
  mainContext.notify_fork(asio::execution_context::fork_prepare);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    mainContext.notify_fork(asio::execution_context::fork_child);
    bool postedEarlyRanOnNewMain = false;
    PostToMainQueue([&] { postedEarlyRanOnNewMain = RunLoop::IsMainThread(); });
    std::thread newMain([&] {
      RunLoop::MarkMainThread();
      bool ok = RunLoop::IsMainThread() && &RunLoop::Current() == &RunLoop::Main() &&
                RunLoop::Main().isCurrent();
      ok = ok && RunLoop::Main().runUntil([&] { return postedEarlyRanOnNewMain; }, 5);
      // _exit ends the child without the test framework's teardown or static destructors; code 1
      // means a check failed, code 2 that the thread returned without exiting.
      _exit(ok ? 0 : 1);
    });
    newMain.join();
    _exit(2);
  }
  mainContext.notify_fork(asio::execution_context::fork_parent);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace cv
