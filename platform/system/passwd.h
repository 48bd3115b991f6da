// The password database (getpwnam_r / getpwuid_r: /etc/passwd and whatever NSS adds).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace cv::system {

struct PasswdEntry {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::string shell;
  std::string realName;  // the GECOS field's first part
};

// nullopt when there is no such user or the database cannot be read.
std::optional<PasswdEntry> UserByName(const std::string& name);
std::optional<PasswdEntry> UserByID(uid_t uid);

}  // namespace cv::system
