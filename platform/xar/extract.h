// Safe, all-or-nothing extraction of an archive into a destination folder.
//
// Extraction runs in three steps:
//  1. Plan: every entry is checked before anything is written. Refused: a missing or unsafe path
//     (absolute, ".."), duplicate paths, an entry beneath a symbolic link of the archive, a symbolic
//     link whose target is absolute or leaves the destination, hard links (other than the entry that
//     carries the data), device files, FIFOs, sockets and unknown types, and more entries than allowed.
//  2. Verify: every file is decoded once with its archived and extracted checksums and its declared
//     size checked, and the total decoded size is held to a bound. A bad checksum names its file.
//  3. Write: entries are created relative to a descriptor of the destination with openat/mkdirat/
//     symlinkat and O_NOFOLLOW|O_EXCL on every component, so no component can be swapped for a link
//     and nothing that already exists is overwritten. Contents are checked again while written. Modes
//     (and, as root, owners) are applied after the contents; folder modes last, deepest first.
// When any step fails nothing the extraction created is left behind: a failure in step 3 removes
// what it made, in reverse order. Items that existed before are never touched.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/xar/archive.h"

namespace cv::xar {

struct ExtractOptions {
  // Decoded bytes allowed for the whole archive.
  uint64_t maxTotalSize = 4ull << 30;
  size_t maxEntries = 100000;
  // Apply the archive's owners (user or group name when it exists here, else the numeric id).
  // Unset: only when running as root.
  std::optional<bool> restoreOwners;
  // Mode of the destination folder and of folders the archive implies but does not list.
  mode_t folderMode = 0755;
  // Step 2. A caller that has just verified the archive itself may skip it and save a decoding
  // pass: contents are still checked while they are written, and a failure still removes all the
  // extraction made (after having written it).
  bool verifyBeforeWriting = true;
};

// Extracts every entry of `archive` below `destination`, creating the destination (with intermediate
// folders) when it does not exist. Errors are of the archive's domain and name the entry concerned
// under NSFilePath (its path inside the archive).
bool Extract(const Archive& archive, const std::string& destination, HVError* error = nullptr,
             const ExtractOptions& options = {});

// The rule for symbolic-link targets: relative, not empty, ".." only as leading components and no more
// of them than the link's folder depth (`linkPath` is the link's own path inside the archive).
bool IsSafeLinkTarget(std::string_view linkPath, std::string_view target);

}  // namespace cv::xar
