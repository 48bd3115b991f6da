// Whole-file reads and the two write disciplines of the suite: atomic replacement for property lists,
// and create-with-permissions-then-fill for files that must never exist with looser permissions.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace cv::fs {

inline constexpr size_t kDefaultReadLimit = 256u << 20;

// The whole file, or nullopt with a POSIX error. Files larger than `limit` are refused (EFBIG);
// folders (EISDIR), FIFOs and sockets (EINVAL) are refused without blocking.
std::optional<std::vector<uint8_t>> ReadFile(const std::string& path, HVError* error = nullptr,
                                             size_t limit = kDefaultReadLimit);
std::optional<std::string> ReadTextFile(const std::string& path, HVError* error = nullptr,
                                        size_t limit = kDefaultReadLimit);

// Writes a temporary file in the same folder, fsyncs it, renames it over `path` and fsyncs the
// folder: readers see the old content or the new one, never a torn file. The new file gets `mode`
// less the process umask.
bool WriteFileAtomically(const std::string& path, std::span<const uint8_t> bytes, mode_t mode = 0644,
                         HVError* error = nullptr);
bool WriteFileAtomically(const std::string& path, std::string_view text, mode_t mode = 0644,
                         HVError* error = nullptr);

// Creates the file with exactly `mode` first (an existing file or symbolic link at the path is
// replaced by a new, empty file), then writes the bytes in place, so the content never exists
// under looser permissions or in a file someone else owns.
bool CreateFileWithPermissions(const std::string& path, mode_t mode, HVError* error = nullptr);
bool WriteFileInPlace(const std::string& path, std::span<const uint8_t> bytes, HVError* error = nullptr);

// Writes every byte to the descriptor, going on after short writes and interruptions.
bool WriteAll(int fd, std::span<const uint8_t> bytes);

// mkdir -p; succeeds when the folder already exists.
bool CreateDirectories(const std::string& path, mode_t mode = 0755, HVError* error = nullptr);

bool Exists(const std::string& path);
bool IsDirectory(const std::string& path);
// Removes a file, a symbolic link or an empty folder.
bool RemoveItem(const std::string& path, HVError* error = nullptr);
// Removes a file or a whole folder tree; a missing item is not an error.
bool RemoveTree(const std::string& path, HVError* error = nullptr);

}  // namespace cv::fs
