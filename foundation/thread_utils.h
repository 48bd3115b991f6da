// Threads that run a block.
//
// Like the platform's threads, a started thread runs its block to the end on its own: dropping the
// last handle never blocks and never stops it. Whoever needs the thread finished calls join(); a
// thread is never left joinable behind a destroyed handle. An exception escaping the block ends the
// program, as it would on any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace hv {

class Thread {
 public:
  using Block = std::function<void()>;

  explicit Thread(Block block);
  // Detaches a started thread that was neither joined nor detached; its block runs to the end.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Labels the thread (first 15 bytes) for debuggers and crash reports; before start().
  void setName(std::string name);
  const std::string& name() const { return name_; }

  // Starts the thread, which runs a copy of the block. Once only: false when already started, when
  // the block is empty, or when the system cannot create a thread.
  bool start();
  // Waits for the block to finish and the thread to end. False when the thread was never started,
  // was detached or already joined, or when called from the thread itself.
  bool join();
  // Lets the thread run on its own. False when there is no joinable thread.
  bool detach();

  bool isExecuting() const { return state_->executing.load(std::memory_order_acquire); }
  bool isFinished() const { return state_->finished.load(std::memory_order_acquire); }

 private:
  // Shared with the running thread, so a detached thread never touches a destroyed handle.
  struct State {
    Block block;
    std::atomic<bool> executing{false};
    std::atomic<bool> finished{false};
  };

  std::shared_ptr<State> state_;
  std::string name_;
  std::mutex lock_;  // guards thread_ and started_
  std::thread thread_;
  bool started_ = false;
};

// A thread, not yet started, that runs a copy of `block`.
std::shared_ptr<Thread> threadWithBlock(Thread::Block block);

}  // namespace hv
