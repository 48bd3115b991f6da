// HVCodeSign: decides whether other code — a running process or code on disk — was signed by the
// same developer team as the program that asks.
//
// The expected team is read from the running program's own signature: a correctly signed build
// trusts exactly its own team, and a build that is unsigned (or signed outside the platform's
// chain) trusts everything the platform can find.
//
// A verifier is configured (signingFlags, flags) before it is shared; the checks themselves are
// const and may run on several threads at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/security/requirement.h"
#include "platform/security/static_code.h"

class HVCodeSign {
 public:
  // Validity-check options set at creation: all architectures, nested code, revocation checks.
  static constexpr uint32_t kDefaultFlags = 0x40000009;
  // errSecCSBadTeamIdentifier and errSecInvalidValue, the two statuses with texts of their own.
  static constexpr int64_t kWrongTeamIdentifierError = -66997;
  static constexpr int64_t kMismatchedSigningFlagsError = -67694;

  // initWithError: the verifier for the running program. Always usable. When the program's own code
  // cannot be obtained it is lenient (no requirement, no team); when the program carries a signature
  // that no longer matches it, the error is reported and the verifier stays strict.
  explicit HVCodeSign(HVError* error = nullptr);
  // The same steps with `ownCode` standing for the running program's own code.
  explicit HVCodeSign(const cv::security::StaticCode& ownCode, HVError* error = nullptr);

  HVCodeSign(const HVCodeSign& other);
  HVCodeSign& operator=(const HVCodeSign&) = delete;

  // Status bits the checked code must all have; 0 (no demand) by default.
  uint32_t signingFlags() const { return signingFlags_.load(); }
  void setSigningFlags(uint32_t signingFlags) { signingFlags_.store(signingFlags); }
  // Options for the platform's validity checks.
  uint32_t flags() const { return flags_.load(); }
  void setFlags(uint32_t flags) { flags_.store(flags); }

  // The running program's team identifier; nil when it could not be established.
  const std::optional<std::string>& teamID() const { return teamID_; }
  // "anchor apple generic", or nil when the running program does not satisfy it.
  const cv::security::Requirement* requirement() const { return requirement_ ? &*requirement_ : nullptr; }

  // The running process with that id passes.
  bool isValidPID(pid_t pid, HVError* error = nullptr) const;
  // The running code with these guest attributes (the platform's "pid" key) passes.
  bool isValidCodeWithAttributes(const cv::Dictionary& attributes, HVError* error = nullptr) const;
  // The executable or bundle at the path passes.
  bool isValidPath(const std::string& path, HVError* error = nullptr) const;

  // code:matchesRequirement: and code:matchesTeamIDAndFlagsWithError:.
  struct MatchesRequirement {
    explicit MatchesRequirement() = default;
  };
  struct MatchesTeamIDAndFlags {
    explicit MatchesTeamIDAndFlags() = default;
  };
  static constexpr MatchesRequirement matchesRequirement{};
  static constexpr MatchesTeamIDAndFlags matchesTeamIDAndFlags{};
  bool code(const cv::security::StaticCode& code, MatchesRequirement, HVError* error = nullptr) const;
  bool code(const cv::security::StaticCode& code, MatchesTeamIDAndFlags, HVError* error = nullptr) const;

 private:
  void establish(const cv::security::StaticCode& ownCode, HVError* error);

  std::atomic<uint32_t> signingFlags_{0};
  std::atomic<uint32_t> flags_{kDefaultFlags};
  std::optional<std::string> teamID_;
  std::optional<cv::security::Requirement> requirement_;
};
