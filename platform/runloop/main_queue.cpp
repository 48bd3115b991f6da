/*
 * Hands blocks to the main thread's run loop from any thread.
 */
#include "platform/runloop/main_queue.h"

#include "platform/runloop/run_loop.h"

namespace cv {

void PostToMainQueue(std::function<void()> block) { RunLoop::Main().post(std::move(block)); }

}  // namespace cv
