// Code objects: code on disk (StaticCode) and running code (Code), with the platform's validity
// checks and signing information.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/security/certificate.h"
#include "platform/security/os_status.h"
#include "platform/security/requirement.h"

namespace cv::security {

// Validity-check options (SecCSFlags).
enum : uint32_t {
  kSecCSDefaultFlags = 0,
  kSecCSCheckAllArchitectures = 1u << 0,
  kSecCSDoNotValidateExecutable = 1u << 1,
  kSecCSDoNotValidateResources = 1u << 2,
  kSecCSCheckNestedCode = 1u << 3,
  kSecCSStrictValidate = 1u << 4,
  kSecCSEnforceRevocationChecks = 1u << 30,
  kSecCSConsiderExpiration = 1u << 31,
};

// Code-signing status bits a signature can carry (SecCodeSignatureFlags / SecCodeStatus).
enum : uint32_t {
  kSecCodeSignatureHost = 0x0001,
  kSecCodeSignatureForceHard = 0x0100,
  kSecCodeSignatureForceKill = 0x0200,
  kSecCodeSignatureForceExpiration = 0x0400,
  kSecCodeSignatureRestrict = 0x0800,
  kSecCodeSignatureEnforcement = 0x1000,
  kSecCodeSignatureLibraryValidation = 0x2000,
  kSecCodeSignatureRuntime = 0x10000,
};

// SecCodeCopySigningInformation's answer.
struct SigningInformation {
  bool isSigned = false;
  std::string identifier;                     // kSecCodeInfoIdentifier
  std::optional<std::string> teamIdentifier;  // kSecCodeInfoTeamIdentifier: the signer's OU
  uint32_t flags = 0;                         // kSecCodeInfoFlags: the signature's flags
  uint32_t status = 0;                        // kSecCodeInfoStatus: the status bits the code runs with
  std::vector<Certificate> certificates;      // kSecCodeInfoCertificates: signer first, up the chain
  std::string mainExecutable;                 // kSecCodeInfoMainExecutable
  cv::Data unique;                            // kSecCodeInfoUnique: SHA-256 of the code directory
  std::optional<pid_t> pid;                   // running code only
};

// Code on disk: a plain file or a bundle folder.
class StaticCode {
 public:
  // SecStaticCodeCreateWithPath. A missing path gives errSecCSStaticCodeNotFound; a folder must be
  // a bundle (errSecCSBadBundleFormat otherwise). A bundle's main executable stands for its bundle.
  static std::optional<StaticCode> CreateWithPath(const std::string& path, HVError* error = nullptr);

  // The file or bundle folder (canonical path).
  const std::string& path() const;
  const std::string& mainExecutablePath() const;
  bool isBundle() const;
  bool isRunning() const;

  // SecStaticCodeCheckValidity / SecCodeCheckValidity: the signature is present and its CMS
  // verifies over the code directory, the code still matches the directory's hashes and, when
  // given, the requirement holds. Returns errSecSuccess or the failing status (also in `error`):
  // errSecCSUnsigned, errSecCSSignatureInvalid, errSecCSSignatureFailed, errSecCSBadResource,
  // errSecCSReqFailed, errSecCSGuestInvalid (running code that went away or changed), ...
  OSStatus checkValidity(uint32_t flags, const Requirement* requirement = nullptr, HVError* error = nullptr) const;

  // SecCodeCopySigningInformation. Unsigned code gives information with isSigned false; a
  // damaged signature gives an error. Reading it does not validate the code.
  std::optional<SigningInformation> copySigningInformation(HVError* error = nullptr) const;

  struct State;
  friend std::string Describe(const StaticCode& code);

// The running program's own signing information (SecCodeCopySelf, then
// SecCodeCopySigningInformation); isSigned is false for an unsigned program.
std::optional<SigningInformation> CopySelfSigningInformation(HVError* error = nullptr);
// The leaf (signing) certificate of the running program's own signature; nullopt when the program
// is unsigned, or with an error when its signature cannot be read.
std::optional<Certificate> CopySelfSigningCertificate(HVError* error = nullptr);

 protected:
  explicit StaticCode(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// Running code. Its executable is pinned when the object is made (the file the process runs, even
// if the path is replaced afterwards), and for another process the process itself is pinned with
// a pidfd, so a reused process id never passes for the process that was asked about.
class Code : public StaticCode {
 public:
  // SecCodeCopySelf: the running program, or its bundle when it runs from X/Contents/MacOS/.
  static std::optional<Code> CopySelf(HVError* error = nullptr);
  // SecCodeCopyGuestWithAttributes with the system as host. Supported attribute: "pid" (number).
  // errSecCSNoSuchCode when there is no such process (or it has no executable),
  // errSecCSUnsupportedGuestAttributes / errSecCSInvalidAttributeValues for other dictionaries.
  static std::optional<Code> CopyGuestWithAttributes(const cv::Dictionary& attributes, HVError* error = nullptr);
  static std::optional<Code> CopyGuestWithPID(pid_t pid, HVError* error = nullptr);
  // The process a pidfd refers to (for peers pinned by SO_PEERPIDFD); the descriptor is duplicated.
  static std::optional<Code> CopyGuestWithPidFD(int pidfd, HVError* error = nullptr);

  pid_t pid() const;

 private:
  using StaticCode::StaticCode;
};

// The guest attribute key for a process id (kSecGuestAttributePid).
inline constexpr std::string_view kSecGuestAttributePid = "pid";

std::string Describe(const StaticCode& code);

// The running program's own signing information (SecCodeCopySelf, then
// SecCodeCopySigningInformation); isSigned is false for an unsigned program.
std::optional<SigningInformation> CopySelfSigningInformation(HVError* error = nullptr);
// The leaf (signing) certificate of the running program's own signature; nullopt when the program
// is unsigned, or with an error when its signature cannot be read.
std::optional<Certificate> CopySelfSigningCertificate(HVError* error = nullptr);

}  // namespace cv::security
