/*
 * Runs blocks one at a time on one lazily started worker thread per queue. The queue object and
 * its worker share a State through shared_ptr, so the worker can keep running after the queue
 * object is gone. async appends to pending and starts the worker. Work pops from the front until
 * pending is empty and closing is set. The destructor sets closing and then joins, or detaches
 * when it runs on the worker itself. sync wraps the block with a Semaphore and waits, unless the
 * thread-local marker shows the caller is already this queue's worker.
 */
#include "platform/runloop/serial_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/runloop/semaphore.h"

namespace cv {

struct SerialQueue::State {
  explicit State(std::string queueName) : name(std::move(queueName)) {}

  const std::string name;
  std::mutex lock;  // guards the fields below
  std::condition_variable changed;
  std::deque<Block> pending;
  bool closing = false;
  std::thread worker;
};

namespace {

// The queue whose block the calling thread is running.
thread_local const void* tCurrentQueue = nullptr;

void RunBlock(const SerialQueue::Block& block) noexcept { block(); }

}  // namespace

void SerialQueue::Work(const std::shared_ptr<State>& state) {
  tCurrentQueue = state.get();
  for (;;) {
    Block block;
    {
      std::unique_lock guard(state->lock);
      state->changed.wait(guard, [&] { return !state->pending.empty() || state->closing; });
      // Waking with nothing pending means closing is set, so every block queued before closing has
      // already run.
      if (state->pending.empty()) break;
      block = std::move(state->pending.front());
      state->pending.pop_front();
    }
    // Run outside the lock, so a block can call async or sync on this queue without blocking on
    // state->lock.
    RunBlock(block);
  }
  tCurrentQueue = nullptr;
}

SerialQueue::SerialQueue(std::string name) : state_(std::make_shared<State>(std::move(name))) {}

SerialQueue::~SerialQueue() {
  std::thread worker;
  {
    std::lock_guard guard(state_->lock);
    state_->closing = true;
    worker = std::move(state_->worker);
  }
  state_->changed.notify_all();
  if (!worker.joinable()) return;
  if (worker.get_id() == std::this_thread::get_id()) {
    // The worker holds the state and ends once the queue is empty.
    worker.detach();
  } else {
    worker.join();
  }
}

const std::string& SerialQueue::name() const { return state_->name; }

void SerialQueue::async(Block block) {
  if (!block) return;
  {
    std::lock_guard guard(state_->lock);
    state_->pending.push_back(std::move(block));
    if (!state_->worker.joinable() && !state_->closing) {
      state_->worker = std::thread([state = state_] { Work(state); });
      pthread_setname_np(state_->worker.native_handle(), state_->name.substr(0, 15).c_str());
    }
  }
  state_->changed.notify_one();
}

void SerialQueue::sync(const Block& block) {
  if (!block) return;
  if (isCurrent()) {
    RunBlock(block);
    return;
  }
  Semaphore done;
  async([&] {
    RunBlock(block);
    done.signal();
  });
  done.wait();
}

bool SerialQueue::isCurrent() const { return tCurrentQueue == state_.get(); }

}  // namespace cv
