/*
 * Checks the queue's ordering and threading, sync as a barrier and as an inline call, draining on
 * destruction, destruction from the queue's own block, and the Semaphore's counting and timeouts.
 * Blocks write plain variables, and the test reads them only after a sync or a semaphore wait has
 * handed control back.
 */
#include "platform/runloop/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "platform/runloop/semaphore.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueueTest, BlocksRunOneAtATimeInFifoOrderOnOneWorkerThread) {
  SerialQueue queue("com.corvane.test.fifo");
  EXPECT_EQ(queue.name(), "com.corvane.test.fifo");
  std::vector<int> order;
  std::atomic<int> inside{0};
  bool overlapped = false;
  bool alwaysCurrent = true;
  std::thread::id worker;
  bool oneWorker = true;
  for (int i = 0; i < 500; ++i) {
    queue.async([&, i] {
      if (inside.fetch_add(1) != 0) overlapped = true;
      if (!queue.isCurrent()) alwaysCurrent = false;
      if (i == 0) worker = std::this_thread::get_id();
      if (std::this_thread::get_id() != worker) oneWorker = false;
      order.push_back(i);
      inside.fetch_sub(1);
    });
  }
  // Order is FIFO, so all 500 earlier blocks have finished when this empty sync block returns.
  queue.sync([] {});
  EXPECT_FALSE(queue.isCurrent());
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(alwaysCurrent);
  EXPECT_TRUE(oneWorker);
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(order[i], i);
}

TEST(SerialQueueTest, ProducersOnManyThreadsKeepTheirOwnOrder) {
  SerialQueue queue("com.corvane.test.producers");
  constexpr int kThreads = 6, kBlocks = 200;
  std::vector<std::vector<int>> seen(kThreads);  // touched only on the queue
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) queue.async([&, t, i] { seen[t].push_back(i); });
    });
  }
  // Every producer is joined first, so all 1,200 blocks are queued before the barrier sync below.
  for (auto& producer : producers) producer.join();
  queue.sync([] {});
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t{kBlocks});
    for (int i = 0; i < kBlocks; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST(SerialQueueTest, SyncWaitsForTheBlockAndRunsInlineFromTheQueueItself) {
  SerialQueue queue("com.corvane.test.sync");
  std::vector<int> steps;
  queue.async([&] {
    // The sleep keeps the worker busy, so sync's block queues behind this one and sync must wait
    // for it.
    std::this_thread::sleep_for(10ms);
    steps.push_back(1);
  });
  queue.sync([&] {
    steps.push_back(2);
    queue.sync([&] { steps.push_back(3); });  // would deadlock if it queued behind itself
    steps.push_back(4);
  });
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 4}));
}

TEST(SerialQueueTest, DestructionDrainsPendingBlocksAndJoins) {
  std::atomic<int> ran{0};
  std::weak_ptr<int> lastCapture;
  {
    SerialQueue queue("com.corvane.test.drain");
    for (int i = 0; i < 20; ++i) {
      queue.async([&] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
    }
    // Blocks queued while draining run too.
    queue.async([&] { queue.async([&] { ++ran; }); });
    auto capture = std::make_shared<int>(0);
    lastCapture = capture;
    queue.async([capture] {});
  }
  // 20 counting blocks plus the one queued from inside a block make 21; the block that queues it
  // counts nothing. lastCapture expiring shows that blocks release what they capture once they
  // have run.
  EXPECT_EQ(ran, 21);
  EXPECT_TRUE(lastCapture.expired());

  // With no block ever queued, the destructor returns at its joinable check.
  SerialQueue neverUsed("com.corvane.test.idle");  // no worker was ever started
}

TEST(SerialQueueTest, AQueueDestroyedByItsOwnBlockFinishesItsWork) {
  auto queue = std::make_unique<SerialQueue>("com.corvane.test.self");
  SerialQueue* raw = queue.get();
  Semaphore go, finished;
  std::atomic<int> ran{0};
  // go.wait parks the worker until all four blocks are queued through raw, which is still valid at
  // that point.
  raw->async([&] { go.wait(); });
  // This block's capture holds the last reference: the queue goes away on its own worker.
  raw->async([&, owned = std::shared_ptr<SerialQueue>(std::move(queue))] { ++ran; });
  // Runs after the block above has dropped the last reference, so the queue object is already
  // destroyed on its worker, which keeps draining through its own State copy.
  raw->async([&] { ++ran; });
  raw->async([&] {
    ++ran;
    finished.signal();
  });
  go.signal();
  ASSERT_TRUE(finished.waitFor(10));
  EXPECT_EQ(ran, 3);
}

TEST(SemaphoreTest, CountsSignalsAndTimesOut) {
  Semaphore semaphore(1);
  // Trace: the count of 1 is taken; 0.01 s times out; two signals with no waiter return false and
  // raise the count to 2; -1 and NaN take without waiting; then 0 is left.
  EXPECT_TRUE(semaphore.waitFor(0));
  EXPECT_FALSE(semaphore.waitFor(0.01));
  EXPECT_FALSE(semaphore.signal());  // nobody waiting
  EXPECT_FALSE(semaphore.signal());
  EXPECT_TRUE(semaphore.waitFor(-1));
  EXPECT_TRUE(semaphore.waitFor(std::nan("")));
  EXPECT_FALSE(semaphore.waitFor(0));

  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    semaphore.wait();
    woke = true;
  });
  semaphore.signal();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(semaphore.waitFor(0));
}

}  // namespace
}  // namespace cv
