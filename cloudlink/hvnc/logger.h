// Log lines of the network component, handed to the host's callback (any thread).
#pragma once

#include <string>

#include "cloudlink/hvnc_abi.h"

namespace hvnc {

// Copies share one callback and context, and a default-constructed Logger drops every message.
class Logger {
 public:
  Logger() = default;
  Logger(hvnc_log_fn function, void* context) : function_(function), context_(context) {}

  // The text pointer is valid only for the duration of the call, so the callback must copy any
  // text it keeps.
  void operator()(int level, const std::string& message) const {
    if (function_) function_(context_, level, message.c_str());
  }
  void error(const std::string& message) const { (*this)(HVNC_LOG_ERROR, message); }
  void warning(const std::string& message) const { (*this)(HVNC_LOG_WARNING, message); }
  void info(const std::string& message) const { (*this)(HVNC_LOG_INFO, message); }
  void debug(const std::string& message) const { (*this)(HVNC_LOG_DEBUG, message); }

 private:
  hvnc_log_fn function_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace hvnc
