#include "platform/xpc/log.h"

#include <cstdio>
#include <mutex>

namespace cv::xpc {

namespace {

std::mutex& SinkLock() {
  static std::mutex lock;
  return lock;
}

// Guarded by SinkLock(); lines are written one at a time so they never interleave.
std::function<void(const std::string&)>& Sink() {
  static auto* sink = new std::function<void(const std::string&)>();
  return *sink;
}

}  // namespace

void SetLogHandler(std::function<void(const std::string& line)> handler) {
  std::lock_guard guard(SinkLock());
  Sink() = std::move(handler);
}

namespace detail {

void Log(const std::string& line) {
  std::lock_guard guard(SinkLock());
  if (Sink()) {
    Sink()(line);
  } else {
    std::fprintf(stderr, "xpc: %s\n", line.c_str());
  }
}

}  // namespace detail

}  // namespace cv::xpc
