/*
 * Decides what the open command does with a target and finds the programs it runs.
 * ClassifyOpenTarget checks the file system first, so an existing item is an application or
 * document before any scheme-like text is taken as a URL. A target fails with ENOENT only when it
 * names nothing and does not look like a URL. BundleExecutable reads a bundle's
 * Contents/Info.plist to get the path of its executable. FindProgramInPath walks the environment's
 * PATH for a program name, and the helpers above it keep no state.
 */
#include "platform/launchd/open_target.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/core/format.h"
#include "platform/serialization/property_list.h"

namespace cv::launchd {

namespace {

// Wraps an errno code and a message in a POSIX-domain error, so callers can compare code() with
// ENOENT or ENOEXEC.
HVError PosixError(int code, std::string description) {
  return HVError::WithDescription(std::string(kHVPOSIXErrorDomain), code, std::move(description));
}

// True for a scheme of at least two characters: it starts with a letter, uses only letters,
// digits, '+', '-' or '.', and has at least one character after the colon. "mailto:a" passes;
// "C:missing" fails because its colon is at index 1; "http:" fails because nothing follows the
// colon.
bool LooksLikeURL(const std::string& text) {
  size_t colon = text.find(':');
  // One-letter schemes are not URLs ("C:" is a drive in some worlds, never a scheme here).
  if (colon == std::string::npos || colon < 2 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  // The first character was checked with isalpha above, so this loop covers the rest up to the
  // colon.
  for (size_t i = 1; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return colon + 1 < text.size();
}

// Keeps a lone "/", so "/A.app//" becomes "/A.app" while "/" stays "/".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

bool EndsWithApp(const std::string& path) {
  // A name must be longer than four characters, so a bare ".app" is not a bundle name.
  return path.size() > 4 && path.compare(path.size() - 4, 4, ".app") == 0;
}

}  // namespace

std::optional<OpenKind> ClassifyOpenTarget(const std::string& target, HVError* error) {
  // Only the stat and suffix checks use the trimmed path; the URL test and the error message use
  // the target as given.
  const std::string path = WithoutTrailingSlashes(target);
  struct stat info {};
  // An empty path skips stat and goes straight to the URL test. stat follows symbolic links, so a
  // link to a bundle folder counts as an application.
  if (!path.empty() && ::stat(path.c_str(), &info) == 0) {
    struct stat plist {};
    // A folder is an application when its name ends in .app or it holds Contents/Info.plist. Any
    // other existing item, plain folders included, is a document.
    if (S_ISDIR(info.st_mode) &&
        (EndsWithApp(path) || ::stat((path + "/Contents/Info.plist").c_str(), &plist) == 0)) {
      return OpenKind::Application;
    }
    return OpenKind::Document;
  }
  // Only text that names nothing on disk is tried as a URL, so an existing file named "ab:c" opens
  // as a document.
  if (LooksLikeURL(target)) return OpenKind::URL;
  HVSetError(error, PosixError(ENOENT, Format("The file %@ does not exist.", target)));
  return std::nullopt;
}

std::optional<std::string> BundleExecutable(const std::string& bundle, HVError* error) {
  const std::string path = WithoutTrailingSlashes(bundle);
  const std::string infoPath = path + "/Contents/Info.plist";
  HVError readError;
  // The plist failure is kept and attached as the underlying error of the ENOENT result, so the
  // caller gets both the bundle and the reason.
  std::optional<Value> info = plist::ReadFile(infoPath, &readError);
  if (!info) {
    HVError failure = PosixError(ENOENT, Format("The application %@ cannot be opened because its Info.plist is missing or unreadable.", path));
    failure.setUnderlyingError(readError);
    HVSetError(error, std::move(failure));
    return std::nullopt;
  }
  // A missing CFBundleExecutable key gives an empty name, which the check below rejects with
  // ENOEXEC.
  const Value* name = info->find("CFBundleExecutable");
  const std::string executableName = name ? name->stringValue() : std::string();
  // The name must be a single path component so the result stays inside Contents/MacOS. For
  // example, "../../../bin/sh" is refused here.
  if (executableName.empty() || executableName.find('/') != std::string::npos || executableName == "." ||
      executableName == "..") {
    HVSetError(error, PosixError(ENOEXEC, Format("The application %@ cannot be opened because its Info.plist names no executable.", path)));
    return std::nullopt;
  }
  const std::string executable = path + "/Contents/MacOS/" + executableName;
  struct stat fileInfo {};
  // The path must exist, be a regular file and pass access(X_OK). A folder or a non-executable
  // file gives ENOEXEC, not ENOENT.
  if (::stat(executable.c_str(), &fileInfo) != 0 || !S_ISREG(fileInfo.st_mode) || ::access(executable.c_str(), X_OK) != 0) {
    HVSetError(error, PosixError(ENOEXEC, Format("The application %@ cannot be opened because its executable is missing.", path)));
    return std::nullopt;
  }
  return executable;
}

std::optional<std::string> FindProgramInPath(const std::string& name) {
  const char* variable = std::getenv("PATH");
  // With PATH unset the search uses "/usr/bin:/bin". An empty PATH has one empty field, so nothing
  // is searched.
  const std::string searchPath = variable ? variable : "/usr/bin:/bin";
  size_t start = 0;
  // Using start <= size lets the last field be read, even an empty one after a trailing colon.
  // After the last field, start becomes size + 1 and the loop ends. For example, "/a::/b" tries /a
  // and then /b.
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    const std::string folder = searchPath.substr(start, end - start);
    // Empty fields are skipped rather than read as the current folder, unlike FindInPath in
    // spawn.cpp.
    if (!folder.empty()) {
      const std::string candidate = folder + "/" + name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace cv::launchd
