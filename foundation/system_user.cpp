/*
 * Implements the shared user record. uid and gid are atomics read and written without a lock,
 * while name and home are copied in and out under textLock_, so the getters return copies, never
 * references. ConsoleUsers turns console sessions into records through the password database and
 * relies on uid-only equality to drop duplicates.
 */
#include "foundation/system_user.h"

#include "platform/core/format.h"
#include "platform/system/console_sessions.h"
#include "platform/system/passwd.h"

HVSystemUser::HVSystemUser(uid_t uid, gid_t gid, std::string name, std::string home)
    : uid_(uid), gid_(gid), name_(std::move(name)), home_(std::move(home)) {}

// Reads through the getters, so the other record's lock is taken while its strings are copied.
HVSystemUser::HVSystemUser(const HVSystemUser& other)
    : uid_(other.uid()), gid_(other.gid()), name_(other.name()), home_(other.home()) {}

HVSystemUser& HVSystemUser::operator=(const HVSystemUser& other) {
  if (this == &other) return *this;
  // Copy out under the other's lock first, then store under ours: never both locks at once.
  std::string name = other.name();
  std::string home = other.home();
  // Each field is updated on its own, so a concurrent reader may see the new uid beside the old
  // name.
  uid_.store(other.uid());
  gid_.store(other.gid());
  std::lock_guard guard(textLock_);
  name_ = std::move(name);
  home_ = std::move(home);
  return *this;
}

std::string HVSystemUser::name() const {
  std::lock_guard guard(textLock_);
  return name_;
}

std::string HVSystemUser::home() const {
  std::lock_guard guard(textLock_);
  return home_;
}

void HVSystemUser::setName(std::string name) {
  std::lock_guard guard(textLock_);
  name_ = std::move(name);
}

void HVSystemUser::setHome(std::string home) {
  std::lock_guard guard(textLock_);
  home_ = std::move(home);
}

std::string Describe(const HVSystemUser& user) {
  return cv::Format("<HVSystemUser uid=%u gid=%u name=%@ home=%@>", user.uid(), user.gid(), user.name(), user.home());
}

HVSystemUserSet ConsoleUsers() {
  HVSystemUserSet users;
  auto sessions = cv::system::ConsoleSessions();
  // No session list gives an empty set rather than an error.
  if (!sessions) return users;
  for (const auto& session : *sessions) {
    auto entry = cv::system::UserByName(session.user);
    if (!entry) continue;
    // emplace inserts nothing when a record with the same uid is already present, so the first
    // session's entry is kept.
    users.emplace(entry->uid, entry->gid, entry->name, entry->home);
  }
  return users;
}
