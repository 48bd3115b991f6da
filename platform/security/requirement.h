// Code requirements: compiled conditions that a signature must meet.
//
// The supported language is the part of the platform's requirement language this system uses:
//   anchor apple generic                  the chain ends at one of the platform anchors
//   identifier "com.example.tool"         the signature's identifier (also `identifier = "..."`)
//   certificate leaf[subject.OU] = "X"    a field of the signing certificate (OU, CN, O)
// joined with `and`, `or`, `!` and parentheses. Strings may be quoted or bare words. Any other
// text fails to compile with errSecCSReqInvalid.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/security/certificate.h"

namespace cv::security {

// What a requirement is evaluated against: a signature whose CMS has already been verified.
struct RequirementContext {
  std::string identifier;
  std::vector<Certificate> certificates;  // signer first, then the other certificates of the signature
  bool considerExpiration = false;        // check certificate validity periods (kSecCSConsiderExpiration)
};

class Requirement {
 public:
  // SecRequirementCreateWithString.
  static std::optional<Requirement> CreateWithString(std::string_view text, HVError* error = nullptr);

  bool isSatisfiedBy(const RequirementContext& context) const;
  // The text it was compiled from.
  const std::string& text() const { return text_; }

  struct Node;

 private:
  Requirement(std::string text, std::shared_ptr<const Node> root) : text_(std::move(text)), root_(std::move(root)) {}
  std::string text_;
  std::shared_ptr<const Node> root_;
};

std::string Describe(const Requirement& requirement);

}  // namespace cv::security
