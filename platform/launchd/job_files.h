// The job files launchd reads at start: every "*.plist" of the system and local LaunchDaemons
// folders of the current root.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/launchd/job.h"

namespace cv::launchd {

// RootPath("/System/Library/LaunchDaemons"), then RootPath("/Library/LaunchDaemons").
std::vector<std::string> JobFolders();

// Reads the job files of one folder in name order. A file is used only when it is a regular file
// owned by root (or by the daemon's own user) and not writable by group or others: anyone who can
// edit a job file decides what the daemon runs. Skipped files are reported through `log`.
std::vector<JobSpec> ReadJobFolder(const std::string& folder, const std::function<void(const std::string&)>& log);

}  // namespace cv::launchd
