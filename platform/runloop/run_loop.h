// Per-thread run loops on Asio: each thread has at most one loop, created the first time the thread
// asks for it; the main thread's loop carries the program's timers and the main operation queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace asio {
class io_context;
}

namespace cv {

class Timer;

class RunLoop : public std::enable_shared_from_this<RunLoop> {
  struct PassKey {};

 public:
  using Clock = std::chrono::steady_clock;
  using Block = std::function<void()>;

  // The calling thread's loop, created on first use. A thread's loop lives as long as the thread;
  // when the thread ends, its timers are invalidated and later posts to it are dropped.
  static RunLoop& Current();
  // The main thread's loop, from any thread. The main thread is the process's initial thread unless
  // MarkMainThread() named another one.
  static RunLoop& Main();
  // Makes the calling thread the main thread; call it at program start, before any loop is used on
  // this thread. Blocks already posted to the main loop stay queued and run on the new main thread.
  static void MarkMainThread();
  static bool IsMainThread();

  RunLoop(PassKey, int64_t ownerThread);
  ~RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // The loop's Asio context, so that sockets and other I/O can complete on this loop's thread.
  asio::io_context& context();

  // True on the thread that owns this loop.
  bool isCurrent() const;
  // True while the owning thread is inside run(), runFor() or runUntil().
  bool isRunning() const;

  // The run calls are for the owning thread only and do not nest: called elsewhere, or from a block
  // that this loop is running, they return at once.
  //
  // Runs until stop(); an idle loop sleeps in the kernel. A stop() that arrives while the loop is not
  // running ends its next run at once, so a stop racing with the start of a run is never lost.
  void run();
  // Runs for at most `seconds`; returns true when stop() ended it early.
  bool runFor(double seconds);
  // Runs until `predicate` holds (checked before each wait and after every block) or `timeoutSeconds`
  // pass or stop() is called; returns the predicate's last value.
  bool runUntil(const std::function<bool()>& predicate, double timeoutSeconds);

  // From any thread.
  void stop();
  // Queues a block to run on this loop, from any thread; blocks posted by one thread run in the
  // order posted. An exception escaping a block ends the program.
  void post(Block block);

 private:
  friend class Timer;
  struct Impl;
  struct ThreadHolder;

  // Timers are ordered by due time, then by scheduling order.
  struct TimerKey {
    Clock::time_point due;
    uint64_t sequence = 0;
    auto operator<=>(const TimerKey&) const = default;
  };

  // Timer table, owner thread only.
  void insertTimer(std::shared_ptr<Timer> timer, Clock::time_point due);
  void eraseTimer(Timer* timer);
  void armWakeup();
  void fireDueTimers();
  // Called on the owner thread when it ends.
  void orphan();
  bool isOrphaned() const;

  std::unique_ptr<Impl> impl_;
};

// Converts a seconds value to a clock duration, clamping NaN and negatives to 0 and huge values to
// about a century so that time arithmetic cannot overflow.
RunLoop::Clock::duration SecondsToDuration(double seconds);

}  // namespace cv
