// `launchctl asuser`: run a program as a given user, the way the agent starts applications in a
// console user's session.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/core/error.h"

namespace cv::launchd {

// Replaces the calling process with `arguments[0]` (searched in PATH without a slash) running as
// `uid`: the supplementary groups of the user (initgroups), its primary group, then the user id;
// HOME, USER and LOGNAME are the user's, the rest of the environment is kept. The caller's parent
// waits for the program itself and reads its exit status. Returns only on failure: EPERM when the
// caller is not root, EINVAL for an unknown uid, otherwise the failing step's errno.
bool ExecAsUser(uid_t uid, const std::vector<std::string>& arguments, HVError* error = nullptr);

}  // namespace cv::launchd
