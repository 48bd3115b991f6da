/*
 * Compiles requirement text into an immutable Node tree with a recursive-descent Parser and
 * evaluates that tree against a RequirementContext. Precedence is or over and over factor, so `a
 * or b and c` groups as `a or (b and c)`. Any failed term or leftover text yields null, which
 * CreateWithString reports as errSecCSReqInvalid. Each isSatisfiedBy call uses a fresh Evaluation,
 * so a trust result is cached only within one call.
 */
#include "platform/security/requirement.h"

#include <cctype>

#include "platform/security/os_status.h"
#include "platform/security/trust.h"

namespace cv::security {

// Kind decides which fields are used: Identifier and LeafField use value (LeafField also field),
// Not uses left only, And and Or use both children.
struct Requirement::Node {
  enum class Kind { AnchorAppleGeneric, Identifier, LeafField, Not, And, Or };
  Kind kind;
  std::string field;  // LeafField: "OU", "CN" or "O"
  std::string value;  // Identifier, LeafField
  std::shared_ptr<const Node> left, right;
};

namespace {

using Node = Requirement::Node;
using NodePtr = std::shared_ptr<const Node>;

// Longer text is rejected before parsing.
constexpr size_t kMaxRequirementText = 4096;
// Depth rises only at `!` and `(`, so this bounds recursion through factor; 200 nested parentheses
// fail.
constexpr int kMaxNesting = 32;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  NodePtr parse() {
    NodePtr root = expression(0);
    skipSpace();
    // Leftover text fails the parse: `anchor apple generic)` stops before the `)`.
    return root && position_ == text_.size() ? root : nullptr;
  }

 private:
  NodePtr expression(int depth) {
    NodePtr left = term(depth);
    // Operators fold leftward, so `a or b or c` becomes Or(Or(a, b), c); a missing right operand
    // fails the whole expression.
    while (left && keyword("or")) {
      NodePtr right = term(depth);
      if (!right) return nullptr;
      left = std::make_shared<Node>(Node{Node::Kind::Or, {}, {}, left, right});
    }
    return left;
  }

  NodePtr term(int depth) {
    NodePtr left = factor(depth);
    while (left && keyword("and")) {
      NodePtr right = factor(depth);
      if (!right) return nullptr;
      left = std::make_shared<Node>(Node{Node::Kind::And, {}, {}, left, right});
    }
    return left;
  }

  NodePtr factor(int depth) {
    if (depth > kMaxNesting) return nullptr;
    if (symbol('!')) {
      NodePtr operand = factor(depth + 1);
      return operand ? std::make_shared<Node>(Node{Node::Kind::Not, {}, {}, operand, nullptr}) : nullptr;
    }
    if (symbol('(')) {
      NodePtr inner = expression(depth + 1);
      return inner && symbol(')') ? inner : nullptr;
    }
    if (keyword("anchor")) {
      if (keyword("apple") && keyword("generic")) return std::make_shared<Node>(Node{Node::Kind::AnchorAppleGeneric});
      return nullptr;
    }
    if (keyword("identifier")) {
      // The result of the `=` check is ignored, so `identifier x` and `identifier = x` compile the
      // same.
      symbol('=');
      auto value = string();
      return value ? std::make_shared<Node>(Node{Node::Kind::Identifier, {}, *value}) : nullptr;
    }
    if (keyword("certificate")) {
      if (!keyword("leaf") || !symbol('[')) return nullptr;
      std::string field;
      if (keyword("subject.OU")) {
        field = "OU";
      } else if (keyword("subject.CN")) {
        field = "CN";
      } else if (keyword("subject.O")) {
        field = "O";
      } else {
        return nullptr;
      }
      if (!symbol(']') || !symbol('=')) return nullptr;
      auto value = string();
      return value ? std::make_shared<Node>(Node{Node::Kind::LeafField, field, *value}) : nullptr;
    }
    return nullptr;
  }

  void skipSpace() {
    while (position_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[position_]))) ++position_;
  }

  static bool IsWordCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  }

  bool keyword(std::string_view word) {
    skipSpace();
    if (text_.substr(position_, word.size()) != word) return false;
    size_t end = position_ + word.size();
    // A word character right after the match means a longer word, so `genericity` does not match
    // `generic`, and `subject.O` does not match inside `subject.OU`.
    if (end < text_.size() && IsWordCharacter(text_[end])) return false;
    position_ = end;
    return true;
  }

  bool symbol(char c) {
    skipSpace();
    if (position_ < text_.size() && text_[position_] == c) {
      ++position_;
      return true;
    }
    return false;
  }

  std::optional<std::string> string() {
    skipSpace();
    if (position_ >= text_.size()) return std::nullopt;
    std::string value;
    if (text_[position_] == '"') {
      ++position_;
      while (position_ < text_.size() && text_[position_] != '"') {
        // A backslash makes the next character literal, so `\"` puts a quote into the value.
        if (text_[position_] == '\\' && position_ + 1 < text_.size()) ++position_;
        value += text_[position_++];
      }
      if (position_ >= text_.size()) return std::nullopt;
      ++position_;
      return value;
    }
    while (position_ < text_.size() && IsWordCharacter(text_[position_])) value += text_[position_++];
    // Bare `and` and `or` are refused as values, so `identifier or` fails instead of naming an
    // identifier `or`; quoted, they are accepted.
    if (value.empty() || value == "and" || value == "or") return std::nullopt;
    return value;
  }

  std::string_view text_;
  size_t position_ = 0;
};

class Evaluation {
 public:
  explicit Evaluation(const RequirementContext& context) : context_(context) {}

  bool evaluate(const Node& node) {
    switch (node.kind) {
      case Node::Kind::AnchorAppleGeneric:
        return chainEndsAtPlatformAnchor();
      case Node::Kind::Identifier:
        return context_.identifier == node.value;
      case Node::Kind::LeafField:
        return leafField(node.field) == node.value;
      case Node::Kind::Not:
        return !evaluate(*node.left);
      case Node::Kind::And:
        // And and Or short-circuit, so the trust evaluation behind AnchorAppleGeneric runs only
        // when its branch is reached.
        return evaluate(*node.left) && evaluate(*node.right);
      case Node::Kind::Or:
        return evaluate(*node.left) || evaluate(*node.right);
    }
    return false;
  }

 private:
  // The result is computed at most once per Evaluation and kept in anchored_; with no certificates
  // it is false and no Trust is built.
  bool chainEndsAtPlatformAnchor() {
    if (!anchored_) {
      anchored_ = false;
      if (!context_.certificates.empty()) {
        Trust trust(context_.certificates);
        trust.setChecksValidityPeriod(context_.considerExpiration);
        anchored_ = IsTrusted(trust.evaluate());
      }
    }
    return *anchored_;
  }

  // Fields come from the first certificate, the signer. With no certificates nullopt is returned,
  // which never equals a node value, so leaf tests fail for unsigned code.
  std::optional<std::string> leafField(const std::string& field) const {
    if (context_.certificates.empty()) return std::nullopt;
    const Certificate& leaf = context_.certificates.front();
    if (field == "OU") return leaf.organizationalUnitName();
    if (field == "CN") return leaf.commonName();
    return leaf.organizationName();
  }

  const RequirementContext& context_;
  std::optional<bool> anchored_;
};

}  // namespace

std::optional<Requirement> Requirement::CreateWithString(std::string_view text, HVError* error) {
  NodePtr root = text.size() <= kMaxRequirementText ? Parser(text).parse() : nullptr;
  if (!root) {
    HVSetError(error, OSStatusError(errSecCSReqInvalid));
    return std::nullopt;
  }
  return Requirement(std::string(text), std::move(root));
}

bool Requirement::isSatisfiedBy(const RequirementContext& context) const {
  return Evaluation(context).evaluate(*root_);
}

std::string Describe(const Requirement& requirement) { return requirement.text(); }

}  // namespace cv::security
