// The main operation queue: blocks that other threads hand to the main thread.
#pragma once

#include <functional>

namespace cv {

// Queues `block` on the main thread's run loop, from any thread. Blocks run one at a time while the
// main loop runs; blocks posted by one thread run in the order posted.
void PostToMainQueue(std::function<void()> block);

}  // namespace cv
