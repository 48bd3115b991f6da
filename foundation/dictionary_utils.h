#pragma once

#include <sys/types.h>

#include <string>

#include "platform/core/error.h"
#include "platform/core/value.h"

namespace hv {

// Creates (or replaces) the file with exactly `permissions` first, then writes the dictionary into it
// as an XML property list, so the content never exists under looser permissions.
bool writeToFile(const cv::Dictionary& dictionary, const std::string& path, mode_t permissions,
                 HVError* error = nullptr);

}  // namespace hv
