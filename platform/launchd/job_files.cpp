/*
 * Loads the job files of a folder: it lists the non-hidden "*.plist" names and sorts them. Each
 * file is opened without following links, and its type, owner, mode and size are checked on the
 * open descriptor. The bytes are then parsed as a property list and as a job. Any file that fails
 * a step is logged and skipped, and the others still load.
 */
#include "platform/launchd/job_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/core/format.h"
#include "platform/core/root_path.h"
#include "platform/serialization/property_list.h"

namespace cv::launchd {

namespace {

// 1 MiB (1,048,576 bytes); larger files are skipped before any reading.
constexpr size_t kMaxJobFileSize = 1u << 20;

// "a.plist" ends with ".plist"; a name shorter than the suffix never matches.
bool EndsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::vector<std::string> JobFolders() {
  return {RootPath("/System/Library/LaunchDaemons"), RootPath("/Library/LaunchDaemons")};
}

std::vector<JobSpec> ReadJobFolder(const std::string& folder, const std::function<void(const std::string&)>& log) {
  std::vector<JobSpec> jobs;
  // A missing folder is silent; any other open failure is logged. Both give an empty list.
  DIR* directory = ::opendir(folder.c_str());
  if (!directory) {
    if (errno != ENOENT) log(Format("Could not read %@: %s", folder, std::strerror(errno)));
    return jobs;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(directory)) {
    std::string name = entry->d_name;
    // The leading-dot test also drops "." and "..".
    if (name.front() != '.' && EndsWith(name, ".plist")) names.push_back(std::move(name));
  }
  ::closedir(directory);
  // Sorting gives a fixed byte-wise order, because readdir returns entries in no set order.
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    // Check the file that is actually read, not the name: open without following links first.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
      log(Format("Could not open job file %@: %s", path, std::strerror(errno)));
      if (fd >= 0) ::close(fd);
      continue;
    }
    const bool trustedOwner = info.st_uid == 0 || info.st_uid == ::geteuid();
    // The mask 022 is the group and other write bits: mode 0644 passes and 0664 fails.
    if (!S_ISREG(info.st_mode) || !trustedOwner || (info.st_mode & 022) != 0 || size_t(info.st_size) > kMaxJobFileSize) {
      log(Format("Dubious ownership or permissions on job file (skipping): %@", path));
      ::close(fd);
      continue;
    }
    std::string bytes(size_t(info.st_size), '\0');
    size_t done = 0;
    // EINTR is retried. End of file or an error stops the loop, and the resize keeps only the
    // bytes actually read.
    while (done < bytes.size()) {
      ssize_t count = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      done += size_t(count);
    }
    ::close(fd);
    bytes.resize(done);

    HVError error;
    std::optional<Value> value = plist::Parse(bytes, &error);
    // The same error slot takes either the property-list failure or ParseJob's, so the log shows
    // whichever stage failed.
    std::optional<JobSpec> job = value ? ParseJob(*value, &error) : std::nullopt;
    if (!job) {
      log(Format("Invalid job file %@ (skipping): %@", path, error.localizedDescription()));
      continue;
    }
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

}  // namespace cv::launchd
