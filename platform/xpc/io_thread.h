// Internal: the one thread on which every XPC socket of the process is read and written. User code
// never runs on it: handlers go to the connections' queues, accept decisions to the listeners'.
#pragma once

#include <functional>

namespace asio {
class io_context;
}

namespace cv::xpc::detail {

// The I/O thread's context, started on first use. The thread stops when the process exits (from
// an at-exit handler), so no socket completes while statics are destroyed; work posted after that
// is dropped. A child created by fork() must exec before using XPC.
asio::io_context& IOContext();
// Runs `block` on the I/O thread, in the order posted.
void PostToIOThread(std::function<void()> block);

}  // namespace cv::xpc::detail
