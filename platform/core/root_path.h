// Every fixed absolute path of the system resolves through RootPath(), under the root named by the
// environment variable CORVANE_ROOT (unset or "/": the real root). Tests and the demo each run in a
// root of their own, so nothing ever writes to the real "/Library".
#pragma once

#include <string>
#include <string_view>

namespace cv {

// The current root without a trailing slash; empty for the real root.
std::string RootPrefix();

// "/Library/Logs" becomes "<root>/Library/Logs". Relative paths are returned unchanged.
std::string RootPath(std::string_view absolutePath);

}  // namespace cv
