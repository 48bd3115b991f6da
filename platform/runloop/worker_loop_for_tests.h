// Test helper: a thread that runs its own run loop until the helper is destroyed.
#pragma once

#include <future>
#include <thread>

#include "platform/runloop/run_loop.h"

namespace cv::testing {

class WorkerLoop {
 public:
  WorkerLoop() {
    std::promise<RunLoop*> ready;
    auto loopFuture = ready.get_future();
    thread_ = std::thread([ready = std::move(ready)]() mutable {
      RunLoop& own = RunLoop::Current();
      ready.set_value(&own);
      own.run();
    });
    loop_ = loopFuture.get();
  }
  ~WorkerLoop() {
    loop_->stop();
    thread_.join();
  }
  WorkerLoop(const WorkerLoop&) = delete;
  WorkerLoop& operator=(const WorkerLoop&) = delete;

  RunLoop& loop() { return *loop_; }
  std::thread::id threadId() const { return thread_.get_id(); }

 private:
  std::thread thread_;
  RunLoop* loop_ = nullptr;
};

}  // namespace cv::testing
