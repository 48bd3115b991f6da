// The key that unlocks the system's default keychain without anyone typing a password: 32 random
// bytes in RootPath("/var/db/SystemKey"), created (0600, by its first user) when missing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/error.h"

namespace cv::security {

inline constexpr size_t kSystemKeyLength = 32;

std::string SystemKeyPath();

// The key, created first when there is none. A key file that is not a regular file of 32 bytes
// owned by this user or root and closed to group and others is not used: errSecNotAvailable.
std::optional<std::array<uint8_t, kSystemKeyLength>> CopySystemKey(HVError* error = nullptr);

}  // namespace cv::security
