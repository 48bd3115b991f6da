// A logged-in user of this machine, and the users at the console.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

// uid, gid, login name and home folder. Each property may be read on one thread while another sets
// it. Identity is the uid alone: two records for the same uid are equal and hash alike, so a set
// holds one record per user.
class HVSystemUser {
 public:
  HVSystemUser(uid_t uid, gid_t gid, std::string name, std::string home);
  HVSystemUser(const HVSystemUser& other);
  HVSystemUser& operator=(const HVSystemUser& other);

  uid_t uid() const { return uid_.load(); }
  gid_t gid() const { return gid_.load(); }
  std::string name() const;
  std::string home() const;

  void setUid(uid_t uid) { uid_.store(uid); }
  void setGid(gid_t gid) { gid_.store(gid); }
  void setName(std::string name);
  void setHome(std::string home);

  size_t hash() const { return static_cast<size_t>(uid()); }
  bool operator==(const HVSystemUser& other) const { return uid() == other.uid(); }

 private:
  std::atomic<uid_t> uid_;
  std::atomic<gid_t> gid_;
  mutable std::mutex textLock_;  // guards name_ and home_
  std::string name_;
  std::string home_;
};

template <>
struct std::hash<HVSystemUser> {
  size_t operator()(const HVSystemUser& user) const noexcept { return user.hash(); }
};

using HVSystemUserSet = std::unordered_set<HVSystemUser>;

// "<HVSystemUser uid=501 gid=20 name=alice home=/Users/alice>"
std::string Describe(const HVSystemUser& user);

// Users with a console session (login records on the line "console" or an X display), looked up in
// the password database; names it does not know are skipped, and each uid appears once.
HVSystemUserSet ConsoleUsers();
