/*
 * Runs a program in place of the calling process under another user's identity. ExecAsUser checks
 * its inputs and that it runs as root, looks the user up, then sets the supplementary groups, the
 * group id and the user id in that order, sets HOME, USER and LOGNAME, and calls execvp. Every
 * failure goes through Fail, which records a POSIX-domain error with a readable description.
 */
#include "platform/launchd/as_user.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/core/format.h"
#include "platform/system/passwd.h"

namespace cv::launchd {

namespace {

// Always returns false, so each check can return its result directly.
bool Fail(HVError* error, int code, std::string description) {
  HVSetError(error, HVError::WithDescription(std::string(kHVPOSIXErrorDomain), code, std::move(description)));
  return false;
}

}  // namespace

bool ExecAsUser(uid_t uid, const std::vector<std::string>& arguments, HVError* error) {
  if (arguments.empty()) return Fail(error, EINVAL, "No program to run.");
  if (::geteuid() != 0) return Fail(error, EPERM, "Running a program as another user requires root.");
  std::optional<system::PasswdEntry> user = system::UserByID(uid);
  if (!user) return Fail(error, EINVAL, Format("There is no user with uid %d.", uid));

  // Groups first: once the user id changes, the right to change them is gone.
  if (::initgroups(user->name.c_str(), user->gid) != 0) {
    return Fail(error, errno, Format("Could not set the groups of %@: %s", user->name, std::strerror(errno)));
  }
  if (::setgid(user->gid) != 0) {
    return Fail(error, errno, Format("Could not set group id %d: %s", user->gid, std::strerror(errno)));
  }
  if (::setuid(user->uid) != 0) {
    return Fail(error, errno, Format("Could not set user id %d: %s", user->uid, std::strerror(errno)));
  }
  ::setenv("HOME", user->home.c_str(), 1);
  ::setenv("USER", user->name.c_str(), 1);
  ::setenv("LOGNAME", user->name.c_str(), 1);

  std::vector<char*> argv;
  // execvp takes non-const pointers; the strings stay owned by arguments, which outlives the call
  // because a successful exec replaces the process, and the list must end with a null pointer.
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  return Fail(error, errno, Format("Could not run %@: %s", arguments.front(), std::strerror(errno)));
}

}  // namespace cv::launchd
