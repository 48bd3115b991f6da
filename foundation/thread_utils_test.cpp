/*
 * Tests hv::Thread's lifecycle: a single start, the results of join and detach, name truncation,
 * and a thread outliving its handle. Semaphores waited on with a limit keep a test from hanging if
 * a block never runs.
 */
#include "foundation/thread_utils.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/runloop/semaphore.h"

namespace {

TEST(ThreadUtilsTest, StartRunsTheBlockOnANewThreadAndJoinWaitsForIt) {
  std::atomic<int> runs{0};
  std::thread::id ranOn;
  std::string nameInside;
  std::shared_ptr<hv::Thread> thread = hv::threadWithBlock([&] {
    ++runs;
    ranOn = std::this_thread::get_id();
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    nameInside = name;
  });
  thread->setName("com.corvane.test.thread");
  EXPECT_FALSE(thread->isFinished());
  // join before start has no thread to wait on.
  EXPECT_FALSE(thread->join());  // not started
  ASSERT_TRUE(thread->start());
  EXPECT_FALSE(thread->start());  // once only
  EXPECT_TRUE(thread->join());
  EXPECT_FALSE(thread->join());
  EXPECT_FALSE(thread->detach());
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(thread->isFinished());
  EXPECT_FALSE(thread->isExecuting());
  EXPECT_NE(ranOn, std::this_thread::get_id());
  // Only the first 15 bytes of the name set above survive.
  EXPECT_EQ(nameInside, "com.corvane.tes");  // the system keeps 15 bytes

  EXPECT_FALSE(hv::threadWithBlock(nullptr)->start());
}

TEST(ThreadUtilsTest, DroppingTheHandleLetsARunningThreadFinishOnItsOwn) {
  cv::Semaphore go, finished;
  auto capture = std::make_shared<int>(0);
  std::weak_ptr<int> captureAlive = capture;
  {
    std::shared_ptr<hv::Thread> thread = hv::threadWithBlock([&go, &finished, capture] {
      go.wait();
      ++*capture;
      finished.signal();
    });
    // After the reset, the block's captured copy is the only owner of the int.
    capture.reset();
    ASSERT_TRUE(thread->start());
    EXPECT_TRUE(thread->isExecuting() || !thread->isFinished());
  }  // handle gone while the block waits: must neither block nor stop the thread
  // Signalled after the handle is gone; finished arriving proves the block still ran.
  go.signal();
  ASSERT_TRUE(finished.waitFor(10));
}

TEST(ThreadUtilsTest, JoinFromTheThreadItselfIsRefusedAndTheLastHandleMayDieThere) {
  cv::Semaphore finished;
  std::atomic<bool> selfJoinRefused{false};
  // The block owns the only handle and releases it on its own thread.
  auto* slot = new std::shared_ptr<hv::Thread>();
  *slot = hv::threadWithBlock([&finished, &selfJoinRefused, slot] {
    // Self-join must return false instead of deadlocking.
    selfJoinRefused = !(*slot)->join();
    // Deleting the slot drops the last handle on the thread itself, so the destructor runs there
    // and detaches.
    delete slot;
    finished.signal();
  });
  ASSERT_TRUE((*slot)->start());
  ASSERT_TRUE(finished.waitFor(10));
  EXPECT_TRUE(selfJoinRefused);
}

}  // namespace
