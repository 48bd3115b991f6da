// Error domains and codes of the signed package archives.
//
// "xar.errors" reports what the package checks decided (a bad checksum, an unsafe path, an
// unpacking failure); "xar.errors.internal" carries the archive reader's own errors, as the
// class-wide error handler receives them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/error.h"

inline constexpr std::string_view kHVXARErrorDomain = "xar.errors";
inline constexpr std::string_view kHVXARInternalErrorDomain = "xar.errors.internal";

enum HVXARErrorCode : int64_t {
  HVXARErrorIterator = 1,           // "Unable to create xar iterator"
  HVXARErrorChecksum = 2,           // "Invalid checksum for %s"
  HVXARErrorMissingPath = 3,        // "File is missing its path attribute"
  HVXARErrorInvalidPath = 4,        // "Invalid file path %s"
  HVXARErrorExtractionPath = 5,     // "Invalid extraction path %@"
  HVXARErrorExtractFile = 6,        // "Failed extracting file: %@"
  HVXARErrorStoredDescription = 7,  // a failure without a code of its own
};

// The POSIX code of a package whose MD5 differs from the expected one.
inline constexpr int64_t kHVXARDigestMismatchCode = 79;

// A "xar.errors" error with its description and, when given, the error that caused it.
HVError HVXARError(HVXARErrorCode code, std::string description, const HVError* underlying = nullptr);
