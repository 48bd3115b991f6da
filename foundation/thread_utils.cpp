/*
 * Implements hv::Thread on std::thread. The block and status flags live in a State that the
 * running lambda co-owns through a shared_ptr, so the handle may be destroyed while the block
 * runs. lock_ serialises start, join, detach and destruction over thread_.
 */
#include "foundation/thread_utils.h"

#include <pthread.h>

#include <system_error>

namespace hv {

Thread::Thread(Block block) : state_(std::make_shared<State>()) { state_->block = std::move(block); }

Thread::~Thread() {
  std::lock_guard guard(lock_);
  // Detaching here keeps std::thread's destructor from calling std::terminate on a joinable
  // thread.
  if (thread_.joinable()) thread_.detach();
}

void Thread::setName(std::string name) { name_ = std::move(name); }

bool Thread::start() {
  std::lock_guard guard(lock_);
  if (started_ || !state_->block) return false;
  try {
    // The name is cut to 15 bytes, the length pthread_setname_np accepts on Linux. The lambda
    // holds its own State reference.
    thread_ = std::thread([state = state_, name = name_.substr(0, 15)] {
      if (!name.empty()) pthread_setname_np(pthread_self(), name.c_str());
      state->executing.store(true, std::memory_order_release);
      Block block = state->block;  // the thread's own copy
      block();
      state->executing.store(false, std::memory_order_release);
      state->finished.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    return false;
  }
  started_ = true;
  return true;
}

bool Thread::join() {
  std::thread running;
  {
    std::lock_guard guard(lock_);
    // Joining the current thread would throw resource_deadlock_would_occur, so it is refused here.
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return false;
    // Moving thread_ out under the lock and joining outside it keeps other calls from waiting on
    // the lock. A second join then finds nothing joinable and returns false.
    running = std::move(thread_);
  }
  running.join();
  return true;
}

bool Thread::detach() {
  std::lock_guard guard(lock_);
  if (!thread_.joinable()) return false;
  thread_.detach();
  return true;
}

std::shared_ptr<Thread> threadWithBlock(Thread::Block block) {
  return std::make_shared<Thread>(std::move(block));
}

}  // namespace hv
