#include "platform/xpc/io_thread.h"

#include <pthread.h>

#include <asio/error.hpp>
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/runloop/run_loop.h"

namespace cv::xpc::detail {

namespace {

struct IOThread {
  std::shared_ptr<RunLoop> loop;  // kept past the thread's end, so late posts are dropped, not lost in freed memory
  std::thread thread;
  std::thread::id id;

  IOThread() {
    // The error categories the handlers compare against exist before the at-exit stop is
    // registered, so they are destroyed after it ran.
    (void)asio::error::get_misc_category();
    (void)std::system_category();
    (void)std::generic_category();
    std::promise<std::shared_ptr<RunLoop>> ready;
    auto started = ready.get_future();
    thread = std::thread([ready = std::move(ready)]() mutable {
      RunLoop& own = RunLoop::Current();
      ready.set_value(own.shared_from_this());
      own.run();
    });
    pthread_setname_np(thread.native_handle(), "xpc.io");
    id = thread.get_id();
    loop = started.get();
    std::atexit(&StopAtExit);
  }

  // The process is ending: no socket completes while statics are destroyed. Later posts are dropped.
  static void StopAtExit();
};

IOThread& Shared() {
  static IOThread* shared = new IOThread();
  return *shared;
}

void IOThread::StopAtExit() {
  IOThread& self = Shared();
  self.loop->stop();
  if (self.thread.joinable() && std::this_thread::get_id() != self.id) self.thread.join();
}

}  // namespace

asio::io_context& IOContext() { return Shared().loop->context(); }

void PostToIOThread(std::function<void()> block) { Shared().loop->post(std::move(block)); }

}  // namespace cv::xpc::detail
