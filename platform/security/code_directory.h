// The code directory: what a code signature seals. It names the code (identifier), carries the
// status bits the code runs with, and the SHA-256 digests of the executable and, for a bundle, of
// every sealed resource. It is stored as a binary property list, and the CMS signature covers
// exactly those bytes. The team identifier is not stored: it is the signing certificate's OU.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "platform/core/error.h"
#include "platform/core/value.h"

namespace cv::security {

// One sealed resource of a bundle: a regular file by content digest, or a symbolic link by target.
struct ResourceSeal {
  enum class Kind { File, Symlink };
  Kind kind = Kind::File;
  cv::Data hash;       // SHA-256 of a file's bytes
  std::string target;  // a link's target as stored

  bool operator==(const ResourceSeal&) const = default;
};

struct CodeDirectory {
  static constexpr int64_t kVersion = 1;
  static constexpr std::string_view kHashType = "sha256";

  std::string identifier;
  uint32_t flags = 0;                // code-signing status bits (kill, hard, runtime, ...)
  cv::Data executableHash;           // SHA-256 of the executable's covered bytes
  uint64_t executableLength = 0;     // how many bytes the hash covers
  std::string mainExecutable;        // bundle only: path of the executable relative to Contents/
  std::map<std::string, ResourceSeal> resources;  // bundle only: keyed by path relative to Contents/

  bool isBundle() const { return !mainExecutable.empty(); }

  cv::Data serialize() const;
  // Parses and checks the shape (version, hash type, digest sizes, relative paths). nullopt with
  // errSecCSSignatureInvalid or errSecCSUnsupportedDigestAlgorithm.
  static std::optional<CodeDirectory> Parse(std::span<const uint8_t> bytes, HVError* error = nullptr);
};

// A path inside a bundle that a code directory may name: relative, non-empty, no "." or ".."
// components, no empty components.
bool IsSafeRelativePath(std::string_view path);

}  // namespace cv::security
