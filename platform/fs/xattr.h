// Extended attributes under the platform's names. Linux keeps unprivileged attributes in the "user."
// namespace, so the platform's name N ("com.apple.FinderInfo", "com.corvane.state") is stored as
// "user.N". Errors are POSIX-domain errors with the errno value: a missing attribute is ENODATA
// (kNoAttribute), a file system without user attributes ENOTSUP.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace cv::fs::xattr {

inline constexpr int kNoAttribute = ENODATA;

// With FollowLinks::No an attribute of a symbolic link itself is meant (the platform's
// XATTR_NOFOLLOW).
enum class FollowLinks { Yes, No };

std::optional<std::vector<uint8_t>> Get(const std::string& path, std::string_view name, HVError* error = nullptr,
                                        FollowLinks follow = FollowLinks::Yes);
bool Set(const std::string& path, std::string_view name, std::span<const uint8_t> value, HVError* error = nullptr,
         FollowLinks follow = FollowLinks::Yes);
bool Set(const std::string& path, std::string_view name, std::string_view value, HVError* error = nullptr,
         FollowLinks follow = FollowLinks::Yes);
bool Remove(const std::string& path, std::string_view name, HVError* error = nullptr,
            FollowLinks follow = FollowLinks::Yes);
// The platform names of the item's attributes (attributes outside "user." are not listed).
std::optional<std::vector<std::string>> List(const std::string& path, HVError* error = nullptr,
                                             FollowLinks follow = FollowLinks::Yes);

}  // namespace cv::fs::xattr
