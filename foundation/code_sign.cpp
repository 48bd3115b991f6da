/*
 * Builds a verifier from the running program's own signature, then checks other code against it.
 * Construction obtains the program's own code, creates the "anchor apple generic" requirement and
 * validates the own code against it. If the own code is unsigned or fails the requirement,
 * requirement_ and teamID_ stay empty, and every later check passes once the other code can be
 * found. For any other outcome the requirement is kept, even when validation failed. Running
 * processes are found through guest attributes and static code through a path; both then face the
 * requirement and the team-and-flags test. Each failure is reported as an error prefixed with the
 * platform call's name.
 */
#include "foundation/code_sign.h"

#include "platform/core/format.h"
#include "platform/security/os_status.h"

namespace {

using cv::security::Code;
using cv::security::OSStatus;
using cv::security::StaticCode;

constexpr std::string_view kRequirementText = "anchor apple generic";

// The platform call's name, a colon and a blank, then the platform's message for the status.
bool Fail(HVError* error, std::string_view call, int64_t status) {
  // Always returns false, so callers can return the result of Fail directly as their own failure.
  HVSetError(error, cv::security::OSStatusError(static_cast<OSStatus>(status), std::string(call) + ": "));
  return false;
}

}  // namespace

HVCodeSign::HVCodeSign(HVError* error) {
  HVError failure;
  auto self = Code::CopySelf(&failure);
  if (!self) {
    Fail(error, "SecCodeCopySelf", failure.code());
    return;
  }
  establish(*self, error);
}

HVCodeSign::HVCodeSign(const StaticCode& ownCode, HVError* error) { establish(ownCode, error); }

HVCodeSign::HVCodeSign(const HVCodeSign& other)
    : signingFlags_(other.signingFlags_.load()),
      flags_(other.flags_.load()),
      teamID_(other.teamID_),
      requirement_(other.requirement_) {}

void HVCodeSign::establish(const StaticCode& ownCode, HVError* error) {
  HVError failure;
  // Created before the own code is checked because the check needs it; if creation fails, the
  // verifier is left with no requirement and no team.
  auto requirement = cv::security::Requirement::CreateWithString(kRequirementText, &failure);
  if (!requirement) {
    Fail(error, "SecRequirementCreateWithString", failure.code());
    return;
  }
  // Code that is unsigned or signed outside the platform's chain has no team to trust: every later
  // check passes once the code it asks about can be found.
  OSStatus status = ownCode.checkValidity(flags(), &*requirement);
  if (status == cv::security::errSecCSUnsigned || status == cv::security::errSecCSReqFailed) return;
  // The requirement is kept from here on, so a broken signature also leaves the verifier demanding
  // the platform chain.
  requirement_ = std::move(requirement);
  if (status != cv::security::errSecSuccess) {
    // A signature that is present but broken (the program or its bundle was modified) must not
    // turn the verifier into one that trusts everyone: it stays strict, with the team the
    // signature names, and the failure is reported.
    Fail(error, ownCode.isRunning() ? "SecCodeCheckValidity" : "SecStaticCodeCheckValidity", status);
    // The copy's error is not checked here; if the signing information cannot be read, teamID_
    // stays empty and only the requirement is enforced.
    if (auto information = ownCode.copySigningInformation()) teamID_ = information->teamIdentifier;
    return;
  }
  auto information = ownCode.copySigningInformation(&failure);
  if (!information) {
    Fail(error, "SecCodeCopySigningInformation", failure.code());
    return;
  }
  teamID_ = information->teamIdentifier;
}

bool HVCodeSign::isValidPID(pid_t pid, HVError* error) const {
  return isValidCodeWithAttributes({{std::string(cv::security::kSecGuestAttributePid), pid}}, error);
}

bool HVCodeSign::isValidCodeWithAttributes(const cv::Dictionary& attributes, HVError* error) const {
  HVError failure;
  auto guest = Code::CopyGuestWithAttributes(attributes, &failure);
  if (!guest) return Fail(error, "SecCodeCopyGuestWithAttributes", failure.code());
  // Because && short-circuits, the team-and-flags test runs only on code that already met the
  // requirement, and the error reported is the first failure's.
  return code(*guest, matchesRequirement, error) && code(*guest, matchesTeamIDAndFlags, error);
}

bool HVCodeSign::isValidPath(const std::string& path, HVError* error) const {
  HVError failure;
  auto staticCode = StaticCode::CreateWithPath(path, &failure);
  if (!staticCode) return Fail(error, "SecStaticCodeCreateWithPath", failure.code());
  // The requirement is checked directly on the static code, and the team-and-flags test follows
  // only if it succeeds.
  if (requirement_) {
    OSStatus status = staticCode->checkValidity(flags(), &*requirement_);
    if (status != cv::security::errSecSuccess) return Fail(error, "SecStaticCodeCheckValidity", status);
  }
  return code(*staticCode, matchesTeamIDAndFlags, error);
}

bool HVCodeSign::code(const StaticCode& code, MatchesRequirement, HVError* error) const {
  if (!requirement_) return true;
  OSStatus status = code.checkValidity(flags(), &*requirement_);
  if (status == cv::security::errSecSuccess) return true;
  return Fail(error, code.isRunning() ? "SecCodeCheckValidity" : "SecStaticCodeCheckValidity", status);
}

bool HVCodeSign::code(const StaticCode& code, MatchesTeamIDAndFlags, HVError* error) const {
  // With no team, this passes before flags are looked at, so signing flags demanded of a lenient
  // verifier are never enforced.
  if (!teamID_) return true;
  HVError failure;
  auto information = code.copySigningInformation(&failure);
  if (!information) return Fail(error, "SecCodeCopySigningInformation", failure.code());
  if (information->teamIdentifier != teamID_) {
    HVSetError(error, HVError::WithDescription(std::string(kHVOSStatusErrorDomain), kWrongTeamIdentifierError,
                                               cv::Format("Wrong team identifier %@, expecting %@",
                                                          information->teamIdentifier, *teamID_)));
    return false;
  }
  uint32_t demanded = signingFlags();
  // Every demanded bit must be set, and extra bits are allowed. For example, demanding 0x12200
  // (74240) of a status of 0x200 (512) leaves bits unmatched and fails.
  if ((information->status & demanded) != demanded) {
    HVSetError(error, HVError::WithDescription(std::string(kHVOSStatusErrorDomain), kMismatchedSigningFlagsError,
                                               cv::Format("Mismatched signing flags %d, expecting %d",
                                                          information->status, demanded)));
    return false;
  }
  return true;
}
