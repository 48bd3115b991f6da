#include "platform/runloop/run_loop.h"

#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cmath>
#include <map>
#include <vector>

#include "platform/runloop/timer.h"

namespace cv {

namespace {

int64_t CurrentThreadId() { return static_cast<int64_t>(gettid()); }

// 0 means "the process's initial thread", whose thread id is the process id.
std::atomic<int64_t> gMainThreadOverride{0};

int64_t MainThreadId() {
  int64_t marked = gMainThreadOverride.load(std::memory_order_acquire);
  return marked != 0 ? marked : static_cast<int64_t>(getpid());
}

}  // namespace

struct RunLoop::Impl {
  explicit Impl(int64_t ownerThread) : owner(ownerThread) {}

  // One thread runs the context; posts from other threads still lock.
  asio::io_context context{1};
  // Asio stops a context that runs out of work; a run loop waits for work instead.
  asio::executor_work_guard<asio::io_context::executor_type> keepAlive{context.get_executor()};
  asio::steady_timer wakeup{context};

  std::atomic<int64_t> owner;
  std::atomic<bool> orphaned{false};
  std::atomic<int> runDepth{0};

  // Owner thread only.
  std::map<TimerKey, std::shared_ptr<Timer>> timers;
  uint64_t nextSequence = 0;
  uint64_t wakeupGeneration = 0;
  Clock::time_point wakeupArmedFor = Clock::time_point::max();
};

namespace {

// Marks a loop as running for the scope and consumes a stop that ended the run.
class RunScope {
 public:
  RunScope(std::atomic<int>& depth, asio::io_context& context) : depth_(depth), context_(context) {
    depth_.fetch_add(1, std::memory_order_acq_rel);
  }
  ~RunScope() { depth_.fetch_sub(1, std::memory_order_acq_rel); }
  // True when stop() ended the run; the loop is then ready for its next run.
  bool consumeStop() {
    if (!context_.stopped()) return false;
    context_.restart();
    return true;
  }

 private:
  std::atomic<int>& depth_;
  asio::io_context& context_;
};

}  // namespace

RunLoop::Clock::duration SecondsToDuration(double seconds) {
  using Duration = RunLoop::Clock::duration;
  constexpr double kMaxSeconds = 100.0 * 365 * 24 * 3600;
  if (std::isnan(seconds) || seconds <= 0) return Duration::zero();
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

// Owns a non-main thread's loop and orphans it when the thread ends.
struct RunLoop::ThreadHolder {
  std::shared_ptr<RunLoop> loop;
  ~ThreadHolder() {
    std::shared_ptr<RunLoop> ending = std::move(loop);
    if (ending) ending->orphan();
  }
};

RunLoop& RunLoop::Main() {
  // Never destroyed: threads may still post to it while the process exits.
  static std::shared_ptr<RunLoop>* mainLoop =
      new std::shared_ptr<RunLoop>(std::make_shared<RunLoop>(PassKey{}, MainThreadId()));
  return **mainLoop;
}

RunLoop& RunLoop::Current() {
  if (IsMainThread()) return Main();
  thread_local ThreadHolder holder;
  if (!holder.loop) holder.loop = std::make_shared<RunLoop>(PassKey{}, CurrentThreadId());
  return *holder.loop;
}

void RunLoop::MarkMainThread() {
  int64_t self = CurrentThreadId();
  gMainThreadOverride.store(self, std::memory_order_release);
  Main().impl_->owner.store(self, std::memory_order_release);
}

bool RunLoop::IsMainThread() { return CurrentThreadId() == MainThreadId(); }

RunLoop::RunLoop(PassKey, int64_t ownerThread) : impl_(std::make_unique<Impl>(ownerThread)) {}

RunLoop::~RunLoop() = default;

asio::io_context& RunLoop::context() { return impl_->context; }

bool RunLoop::isCurrent() const {
  return impl_->owner.load(std::memory_order_acquire) == CurrentThreadId();
}

bool RunLoop::isRunning() const { return impl_->runDepth.load(std::memory_order_acquire) > 0; }

bool RunLoop::isOrphaned() const { return impl_->orphaned.load(std::memory_order_acquire); }

void RunLoop::run() {
  if (!isCurrent() || isRunning()) return;
  RunScope scope(impl_->runDepth, impl_->context);
  impl_->context.run();
  scope.consumeStop();
}

bool RunLoop::runFor(double seconds) {
  if (!isCurrent() || isRunning()) return false;
  RunScope scope(impl_->runDepth, impl_->context);
  impl_->context.run_for(SecondsToDuration(seconds));
  return scope.consumeStop();
}

bool RunLoop::runUntil(const std::function<bool()>& predicate, double timeoutSeconds) {
  if (!isCurrent() || isRunning()) return predicate();
  RunScope scope(impl_->runDepth, impl_->context);
  const Clock::time_point deadline = Clock::now() + SecondsToDuration(timeoutSeconds);
  while (!predicate()) {
    if (Clock::now() >= deadline) return false;
    impl_->context.run_one_until(deadline);
    if (scope.consumeStop()) return predicate();
  }
  return true;
}

void RunLoop::stop() { impl_->context.stop(); }

void RunLoop::post(Block block) {
  if (!block || isOrphaned()) return;
  asio::post(impl_->context, [block = std::move(block)]() noexcept { block(); });
}

void RunLoop::insertTimer(std::shared_ptr<Timer> timer, Clock::time_point due) {
  if (isOrphaned()) return;
  timer->tableKey_ = TimerKey{due, impl_->nextSequence++};
  impl_->timers.emplace(timer->tableKey_, std::move(timer));
  armWakeup();
}

void RunLoop::eraseTimer(Timer* timer) {
  auto found = impl_->timers.find(timer->tableKey_);
  if (found == impl_->timers.end() || found->second.get() != timer) return;
  // The table's reference may be the last one: release it after the table is consistent again.
  std::shared_ptr<Timer> released = std::move(found->second);
  impl_->timers.erase(found);
  armWakeup();
}

void RunLoop::armWakeup() {
  if (impl_->timers.empty()) {
    if (impl_->wakeupArmedFor != Clock::time_point::max()) {
      impl_->wakeupArmedFor = Clock::time_point::max();
      ++impl_->wakeupGeneration;
      impl_->wakeup.cancel();
    }
    return;
  }
  const Clock::time_point due = impl_->timers.begin()->first.due;
  if (due == impl_->wakeupArmedFor) return;
  impl_->wakeupArmedFor = due;
  const uint64_t generation = ++impl_->wakeupGeneration;
  // Re-arming cancels the previous wait; a wait that completed before it could be cancelled is
  // recognised by its stale generation.
  impl_->wakeup.expires_at(due);
  impl_->wakeup.async_wait([this, generation](const std::error_code& error) {
    if (error || generation != impl_->wakeupGeneration) return;
    impl_->wakeupArmedFor = Clock::time_point::max();
    fireDueTimers();
  });
}

void RunLoop::fireDueTimers() {
  // Timers re-scheduled during this pass are due after `now`, so the pass always ends.
  const Clock::time_point now = Clock::now();
  while (!impl_->timers.empty() && impl_->timers.begin()->first.due <= now) {
    auto entry = impl_->timers.extract(impl_->timers.begin());
    std::shared_ptr<Timer> timer = std::move(entry.mapped());
    timer->fireFromLoop(*this);
  }
  armWakeup();
}

void RunLoop::orphan() {
  impl_->orphaned.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<Timer>> remaining;
  for (auto& [key, timer] : impl_->timers) remaining.push_back(std::move(timer));
  impl_->timers.clear();
  armWakeup();
  for (auto& timer : remaining) timer->invalidate();
}

}  // namespace cv
