/*
 * Checks that CreateWithString accepts exactly the supported grammar, reporting errSecCSReqInvalid
 * otherwise, and that each compiled requirement gives the expected result against three contexts:
 * a team chain, a foreign chain and code with no certificates.
 */
#include "platform/security/requirement.h"

#include <gtest/gtest.h>

#include "platform/security/os_status.h"
#include "tools/pki/test_support.h"

namespace cv::security {
namespace {

TEST(RequirementTest, CompilesTheSupportedLanguageOnly) {
  const char* valid[] = {
      "anchor apple generic",
      "  anchor   apple generic  ",
      "identifier \"com.corvane.agent\" and anchor apple generic",
      "identifier = com.corvane.agent",
      "anchor apple generic and certificate leaf[subject.OU] = \"TEAMAAAAAA\"",
      "!(identifier a or identifier b) and (anchor apple generic)",
  };
  for (const char* text : valid) EXPECT_TRUE(Requirement::CreateWithString(text)) << text;

  const char* invalid[] = {
      "",
      "anchor apple",
      "anchor apple generic and",
      "anchor trusted",
      "certificate leaf[subject.XX] = a",
      "identifier \"unterminated",
      "(anchor apple generic",
      "anchor apple generic)",
      "entitlement[\"x\"] exists",
      "anchor apple genericity",
  };
  for (const char* text : invalid) {
    HVError error;
    EXPECT_FALSE(Requirement::CreateWithString(text, &error)) << text;
    EXPECT_TRUE(error.is(kHVOSStatusErrorDomain, errSecCSReqInvalid)) << text;
  }
  // 200 nested parentheses exceed kMaxNesting, so even otherwise valid text fails.
  EXPECT_FALSE(Requirement::CreateWithString(std::string(200, '(') + "anchor apple generic" + std::string(200, ')')));
}

TEST(RequirementTest, EvaluatesAgainstTheSignature) {
  pki::ScratchRoot root;
  const pki::TestPKI& pki = root.pki();
  RequirementContext team{"com.corvane.agent", {pki.teamA.certificate, pki.intermediate.certificate, pki.anchor.certificate}};
  RequirementContext foreign{"com.corvane.agent", {pki.foreignLeaf.certificate, pki.foreignRoot.certificate}};
  // With no certificates, anchor and leaf-field terms are false while identifier still matches,
  // which is why the negated anchor holds here.
  RequirementContext unsignedCode{"com.corvane.agent", {}};

  struct Case {
    const char* text;
    bool team, foreign, unsignedCode;
  };
  // Each row gives the expected results for team, foreign and unsigned, in that order; the foreign
  // leaf shares the team OU but not the anchor, so only the combined requirement tells the two
  // apart.
  const Case cases[] = {
      {"anchor apple generic", true, false, false},
      {"identifier com.corvane.agent", true, true, true},
      {"identifier \"com.corvane.other\"", false, false, false},
      {"certificate leaf[subject.OU] = TEAMAAAAAA", true, true, false},
      {"anchor apple generic and certificate leaf[subject.OU] = TEAMAAAAAA", true, false, false},
      {"anchor apple generic or identifier com.corvane.agent", true, true, true},
      {"!anchor apple generic", false, true, true},
  };
  for (const Case& c : cases) {
    auto requirement = Requirement::CreateWithString(c.text);
    ASSERT_TRUE(requirement) << c.text;
    EXPECT_EQ(requirement->isSatisfiedBy(team), c.team) << c.text;
    EXPECT_EQ(requirement->isSatisfiedBy(foreign), c.foreign) << c.text;
    EXPECT_EQ(requirement->isSatisfiedBy(unsignedCode), c.unsignedCode) << c.text;
  }
}

}  // namespace
}  // namespace cv::security
