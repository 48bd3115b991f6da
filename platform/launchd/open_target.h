// What `open` makes of its arguments: application bundles are run from their own executable,
// URLs and documents go to the desktop's opener (xdg-open).
#pragma once

#include <optional>
#include <string>

#include "platform/core/error.h"

namespace cv::launchd {

enum class OpenKind { Application, Document, URL };

// An existing folder with "Contents/Info.plist" or a name ending in ".app" is an application; an
// existing other item is a document; "scheme:..." that names no existing item is a URL. Fails
// with ENOENT ("The file <path> does not exist.") for anything else.
std::optional<OpenKind> ClassifyOpenTarget(const std::string& target, HVError* error = nullptr);

// "<bundle>/Contents/MacOS/<CFBundleExecutable>" of an application bundle, checked to be an
// executable file. ENOENT when the bundle or its Info.plist is missing, ENOEXEC when the
// Info.plist names no executable or the executable is missing or not executable.
std::optional<std::string> BundleExecutable(const std::string& bundle, HVError* error = nullptr);

// The first executable "name" in the PATH of the environment; nullopt when there is none.
std::optional<std::string> FindProgramInPath(const std::string& name);

}  // namespace cv::launchd
