// Where the XPC layer reports what it drops (malformed messages, refused selectors, accept failures).
// The platform layer knows no log printer; a program routes these lines into its own log at start.
#pragma once

#include <functional>
#include <string>

namespace cv::xpc {

// Replaces the sink, from any thread; an empty function restores the default (standard error,
// prefixed "xpc: "). The sink may be called on any thread, one line at a time.
void SetLogHandler(std::function<void(const std::string& line)> handler);

namespace detail {
void Log(const std::string& line);
}

}  // namespace cv::xpc
