// Where a code signature lives and how it is laid out on disk.
//
// Plain file:  <code bytes> <signature blob> <8-byte big-endian blob length> "CVSIG001"
//              The blob is a binary property list {CodeDirectory: data, Signature: data}; the code
//              directory's executable hash covers the code bytes only.
// Bundle:      Contents/_CodeSignature/CodeDirectory  (the code directory's bytes)
//              Contents/_CodeSignature/CodeSignature  (the detached CMS signature over them)
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/security/code_directory.h"

namespace cv::security {

inline constexpr std::string_view kSignatureTrailerMagic = "CVSIG001";
inline constexpr size_t kSignatureTrailerSize = 16;
inline constexpr std::string_view kCodeSignatureFolder = "_CodeSignature";

struct EmbeddedSignature {
  cv::Data codeDirectory;  // the exact bytes the CMS signature covers
  cv::Data cms;
};

// A plain file's signature as read from an open descriptor.
struct FileSignature {
  uint64_t codeLength = 0;  // bytes before the signature (the whole file when unsigned)
  std::optional<EmbeddedSignature> signature;
};

// Reads the trailer and blob of an open file. A file without the trailer is unsigned (not an
// error); a damaged trailer or blob gives errSecCSSignatureInvalid, a read failure
// errSecCSSignatureNotVerifiable.
std::optional<FileSignature> ReadFileSignature(int fd, HVError* error = nullptr);
// The bytes to append to a file's code bytes: blob and trailer.
cv::Data EncodeFileSignature(const EmbeddedSignature& signature);

// The bundle's signature files; nullopt inside the outer optional when the bundle is unsigned.
std::optional<std::optional<EmbeddedSignature>> ReadBundleSignature(const std::string& bundlePath,
                                                                    HVError* error = nullptr);
bool WriteBundleSignature(const std::string& bundlePath, const EmbeddedSignature& signature,
                          HVError* error = nullptr);

// The layout of a bundle folder: Contents/Info.plist names the main executable in
// "CFBundleExecutable", which lives in Contents/MacOS/ and must be a regular file.
struct BundleLayout {
  std::string path;                  // the bundle folder
  std::string mainExecutable;        // relative to Contents/, "MacOS/<name>"
  std::string mainExecutablePath;    // absolute
  std::optional<std::string> bundleIdentifier;
};
// errSecCSBadBundleFormat without a readable Info.plist naming an executable,
// errSecCSNoMainExecutable when it is missing, errSecCSRegularFile when it is not a regular file.
std::optional<BundleLayout> ReadBundleLayout(const std::string& bundlePath, HVError* error = nullptr);
// The bundle whose main executable is `executablePath` (".../X/Contents/MacOS/<name>" where X's
// Info.plist names <name>); nullopt for any other file.
std::optional<std::string> BundleForMainExecutable(const std::string& executablePath);

// SHA-256 over the first `length` bytes of an open file; errSecCSSignatureNotVerifiable when they
// cannot all be read.
std::optional<cv::Data> HashFileBytes(int fd, uint64_t length, HVError* error = nullptr);

// The seals of every resource under Contents/ except Contents/_CodeSignature and the main
// executable: regular files by digest, symbolic links by target, folders walked. Anything else
// gives errSecCSResourceNotSupported.
std::optional<std::map<std::string, ResourceSeal>> SealBundleResources(const BundleLayout& bundle,
                                                                       HVError* error = nullptr);

}  // namespace cv::security
