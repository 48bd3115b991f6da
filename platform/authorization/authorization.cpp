#include "platform/authorization/authorization.h"

#include <unistd.h>

namespace cv::security {

namespace {

constexpr AuthorizationFlags kKnownFlags = kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights |
                                           kAuthorizationFlagPartialRights | kAuthorizationFlagDestroyRights |
                                           kAuthorizationFlagPreAuthorize;

bool Fail(HVError* error, OSStatus status) {
  HVSetError(error, OSStatusError(status));
  return false;
}

bool ValidRights(const AuthorizationRights& rights) {
  for (const AuthorizationItem& right : rights) {
    // An empty name, or one with an embedded NUL, makes the whole set invalid.
    if (right.name.empty() || right.name.find('\0') != std::string::npos) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<Authorization> Authorization::Create(const AuthorizationRights* rights, AuthorizationFlags flags,
                                                     HVError* error) {
  if (flags & ~kKnownFlags) {
    Fail(error, errAuthorizationInvalidFlags);
    return nullptr;
  }
  std::shared_ptr<Authorization> authorization(new Authorization(::geteuid()));
  // When no rights are asked for, the reference is returned without any decision, so any user gets
  // one.
  if (!rights || rights->empty()) return authorization;
  // Deciding here rather than on first use means a refused caller learns it before it starts
  // anything that the right was meant to guard.
  if (!authorization->copyRights(*rights, flags | kAuthorizationFlagExtendRights, error)) return nullptr;
  return authorization;
}

std::optional<AuthorizationRights> Authorization::copyRights(const AuthorizationRights& rights,
                                                             AuthorizationFlags flags, HVError* error) {
  if (flags & ~kKnownFlags) {
    Fail(error, errAuthorizationInvalidFlags);
    return std::nullopt;
  }
  if (!ValidRights(rights)) {
    Fail(error, errAuthorizationInvalidSet);
    return std::nullopt;
  }
  std::lock_guard guard(lock_);
  AuthorizationRights result;
  std::vector<std::string> newlyGranted;
  for (const AuthorizationItem& right : rights) {
    OSStatus status = errAuthorizationSuccess;
    if (!granted_.contains(right.name)) {
      // A right already held skips the decision. A right not yet held is decided only when
      // extension is asked for; otherwise it is denied.
      status = (flags & kAuthorizationFlagExtendRights) ? decide(right, flags) : errAuthorizationDenied;
      if (status == errAuthorizationSuccess) newlyGranted.push_back(right.name);
    }
    if (status == errAuthorizationSuccess) {
      result.push_back(AuthorizationItem{right.name, {}, 0});
    } else if (!(flags & kAuthorizationFlagPartialRights)) {
      // Once one right is refused the others are not looked at, and nothing of this call is kept.
      Fail(error, status);
      return std::nullopt;
    }
  }
  // With DestroyRights the rights are reported as granted but not kept, so holdsRight stays false
  // for them.
  if (!(flags & kAuthorizationFlagDestroyRights)) granted_.insert(newlyGranted.begin(), newlyGranted.end());
  return result;
}

bool Authorization::holdsRight(std::string_view name) const {
  std::lock_guard guard(lock_);
  return granted_.contains(name);
}

void Authorization::free(AuthorizationFlags flags) {
  if (!(flags & kAuthorizationFlagDestroyRights)) return;
  std::lock_guard guard(lock_);
  granted_.clear();
}

OSStatus Authorization::decide(const AuthorizationItem&, AuthorizationFlags flags) const {
  // Root gets every right. For any other user the refusal status depends only on whether
  // interaction was allowed.
  if (uid_ == 0) return errAuthorizationSuccess;
  return (flags & kAuthorizationFlagInteractionAllowed) ? errAuthorizationDenied
                                                        : errAuthorizationInteractionNotAllowed;
}

}  // namespace cv::security
