// Authorization references: who may do what, asked before a privileged change (submitting or
// removing system launchd jobs, changing protected settings).
//
// This first layer decides every right with one built-in rule: the right is granted to a process
// whose effective user is root, and for anyone else it would take an administrator's
// authentication, which this layer cannot ask for yet. The rights database, external forms and
// the authority service that asks the user come later behind the same calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security/os_status.h"
#include "platform/core/error.h"
#include "platform/core/value.h"

namespace cv::security {

using AuthorizationFlags = uint32_t;
enum : AuthorizationFlags {
  kAuthorizationFlagDefaults = 0,
  kAuthorizationFlagInteractionAllowed = 1 << 0,
  kAuthorizationFlagExtendRights = 1 << 1,
  kAuthorizationFlagPartialRights = 1 << 2,
  kAuthorizationFlagDestroyRights = 1 << 3,
  kAuthorizationFlagPreAuthorize = 1 << 4,
};

// The right to submit, change and remove jobs of the system launchd domain.
inline constexpr std::string_view kSMRightModifySystemDaemons = "com.apple.ServiceManagement.daemons.modify";
inline constexpr std::string_view kSMRightBlessPrivilegedHelper = "com.apple.ServiceManagement.blesshelper";

struct AuthorizationItem {
  std::string name;
  cv::Data value;  // unused by the built-in rule
  uint32_t flags = 0;
};
using AuthorizationRights = std::vector<AuthorizationItem>;

class Authorization {
 public:
  // AuthorizationCreate. The requested rights are decided at once, whatever the flags: a reference
  // exists only with the rights it was granted, or with the granted part when
  // kAuthorizationFlagPartialRights is set. A right refused to a non-root caller fails with
  // errAuthorizationInteractionNotAllowed when kAuthorizationFlagInteractionAllowed is not set
  // (the administrator would have to authenticate), else with errAuthorizationDenied (nobody can be
  // asked yet). Unknown flags: errAuthorizationInvalidFlags; a right without a name:
  // errAuthorizationInvalidSet. Errors are OSStatus-domain errors with the platform's messages.
  static std::shared_ptr<Authorization> Create(const AuthorizationRights* rights, AuthorizationFlags flags,
                                               HVError* error = nullptr);
  static std::shared_ptr<Authorization> Create(const AuthorizationRights& rights, AuthorizationFlags flags,
                                               HVError* error = nullptr) {
    return Create(&rights, flags, error);
  }

  // AuthorizationCopyRights: the requested rights this reference holds. With
  // kAuthorizationFlagExtendRights, rights it does not hold yet are decided and kept (unless
  // kAuthorizationFlagDestroyRights); without it they count as refused (errAuthorizationDenied).
  // kAuthorizationFlagPartialRights returns the granted subset instead of failing.
  std::optional<AuthorizationRights> copyRights(const AuthorizationRights& rights, AuthorizationFlags flags,
                                                HVError* error = nullptr);

  bool holdsRight(std::string_view name) const;
  // The effective user of the process that created the reference: whose rights it carries.
  uid_t uid() const { return uid_; }

  // AuthorizationFree; kAuthorizationFlagDestroyRights also drops the granted rights, so a copy of
  // the reference held elsewhere holds nothing more.
  void free(AuthorizationFlags flags = kAuthorizationFlagDefaults);

  Authorization(const Authorization&) = delete;
  Authorization& operator=(const Authorization&) = delete;

 private:
  explicit Authorization(uid_t uid) : uid_(uid) {}
  // errAuthorizationSuccess when this reference's user may have the right.
  OSStatus decide(const AuthorizationItem& right, AuthorizationFlags flags) const;

  const uid_t uid_;
  mutable std::mutex lock_;  // guards granted_
  std::set<std::string, std::less<>> granted_;
};

}  // namespace cv::security
