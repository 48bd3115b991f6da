// HVCodeSign as signed programs use it: each case runs a signed copy of a probe program that makes
// its own verifier and checks a target, so the verifier really reads its program's own signature.
#include "foundation/code_sign.h"

#include <gtest/gtest.h>

#include "platform/fs/files.h"
#include "platform/security/code_signer.h"
#include "platform/system/task.h"
#include "tools/pki/test_support.h"

namespace {

using cv::pki::ChildProcess;
using cv::security::SigningOptions;

// Each test gets a scratch root with its own test PKI. Probes and targets are copied and signed
// inside that root.
class HVCodeSignTest : public ::testing::Test {
 protected:
  // A copy of `source` at <root>/<name>, signed by `leaf` unless it is null.
  std::string signedCopy(const std::string& source, const std::string& name, const cv::pki::Identity* leaf,
                         uint32_t flags = 0) {
    std::string path = root / name;
    EXPECT_TRUE(cv::pki::CopyFile(source, path));
    if (leaf) {
      HVError error;
      // The flags given become the signature's status bits, which the signing-flags check
      // compares. For example, signing with 0x200 shows up later as status 512.
      EXPECT_TRUE(cv::security::SignCode(path, pki.signingIdentity(*leaf), {.flags = flags}, &error))
          << Describe(error);
    }
    return path;
  }

  std::string probe(const cv::pki::Identity* leaf) {
    // The file name carries the leaf's organizational unit, so probes signed for different
    // identities get separate paths.
    return signedCopy(CORVANE_CODE_SIGN_PROBE, leaf ? "probe-" + *leaf->certificate.organizationalUnitName() : "probe",
                      leaf);
  }

  struct Outcome {
    int status = -1;
    std::string creation;  // "team=... requirement=... creation=..."
    std::string verdict;   // "valid" or "<code> <description>"
  };

  // The probe's first output line describes the verifier it built, and the rest is its verdict.
  Outcome run(const std::string& probePath, std::vector<std::string> arguments) {
    cv::system::TaskRequest request{probePath, std::move(arguments), true, false};
    auto result = cv::system::RunProcess(request);
    Outcome outcome;
    // A launch failure leaves status at -1 and both strings empty, so any expectation on them
    // fails.
    if (!result) return outcome;
    outcome.status = result->status();
    std::string& text = result->standardOutput;
    auto newline = text.find('\n');
    outcome.creation = text.substr(0, newline);
    if (newline != std::string::npos) outcome.verdict = text.substr(newline + 1);
    while (!outcome.verdict.empty() && outcome.verdict.back() == '\n') outcome.verdict.pop_back();
    return outcome;
  }

  cv::pki::ScratchRoot root;
  const cv::pki::TestPKI& pki = root.pki();
};

TEST_F(HVCodeSignTest, UnsignedCallerTrustsEverythingThatExists) {
  std::string unsignedProbe = probe(nullptr);
  std::string teamB = signedCopy(CORVANE_TEST_CHILD, "child-b", &pki.teamB);
  std::string plain = signedCopy(CORVANE_TEST_CHILD, "child", nullptr);
  auto child = ChildProcess::Start(teamB);
  ASSERT_TRUE(child);

  // The target is signed by team B, but the unsigned probe's verifier has no team and no
  // requirement, so it passes. creation=0 means that building the verifier reported no error.
  Outcome outcome = run(unsignedProbe, {"pid", std::to_string(child->pid())});
  EXPECT_EQ(outcome.creation, "team=(null) requirement=no creation=0");
  EXPECT_EQ(outcome.verdict, "valid");
  EXPECT_EQ(run(unsignedProbe, {"path", plain}).verdict, "valid");
  // Flags demanded of an unsigned target still pass, because with no team the team-and-flags test
  // returns before it reads any flags.
  EXPECT_EQ(run(unsignedProbe, {"--signing-flags", "0x12200", "path", plain}).verdict, "valid");

  // Leniency stops at code that cannot be found: a missing path or a pid with no guest still
  // fails.
  EXPECT_EQ(run(unsignedProbe, {"path", root / "missing"}).verdict,
            "-67068 SecStaticCodeCreateWithPath: cannot find code object on disk");
  EXPECT_EQ(run(unsignedProbe, {"pid", "1073741800"}).verdict,
            "-67065 SecCodeCopyGuestWithAttributes: host has no guest with the requested attributes");
}

TEST_F(HVCodeSignTest, CallerOutsideThePlatformChainIsLenient) {
  std::string foreignProbe = probe(&pki.foreignLeaf);
  std::string teamB = signedCopy(CORVANE_TEST_CHILD, "child-b", &pki.teamB);
  // The probe's own signature fails the requirement, which the constructor treats like being
  // unsigned: no team, no error, and every target passes.
  Outcome outcome = run(foreignProbe, {"path", teamB});
  EXPECT_EQ(outcome.creation, "team=(null) requirement=no creation=0");
  EXPECT_EQ(outcome.verdict, "valid");
}

TEST_F(HVCodeSignTest, SignedCallerTrustsOnlyItsOwnTeam) {
  std::string teamProbe = probe(&pki.teamA);
  // Signed with flags 0x200. Demanding 0x12200 of it fails, because the bits beyond 0x200 are
  // absent.
  std::string sameTeam = signedCopy(CORVANE_TEST_CHILD, "child-a", &pki.teamA, 0x200);
  std::string hardened = signedCopy(CORVANE_TEST_CHILD, "child-a-hardened", &pki.teamA, 0x12200);
  std::string otherTeam = signedCopy(CORVANE_TEST_CHILD, "child-b", &pki.teamB);
  std::string foreign = signedCopy(CORVANE_TEST_CHILD, "child-foreign", &pki.foreignLeaf);
  std::string unsignedChild = signedCopy(CORVANE_TEST_CHILD, "child", nullptr);

  struct Case {
    std::string target;
    std::string signingFlags;
    std::string verdict;
  };
  const Case cases[] = {
      {sameTeam, "0", "valid"},
      {hardened, "0x12200", "valid"},
      {otherTeam, "0", "-66997 Wrong team identifier TEAMBBBBBB, expecting TEAMAAAAAA"},
      {sameTeam, "0x12200", "-67694 Mismatched signing flags 512, expecting 74240"},
      {unsignedChild, "0", "-67062 SecCodeCheckValidity: code object is not signed at all"},
      {foreign, "0", "-67050 SecCodeCheckValidity: code failed to satisfy specified code requirement(s)"},
  };
  for (const Case& c : cases) {
    auto child = ChildProcess::Start(c.target);
    ASSERT_TRUE(child);
    // Each target runs as a child process and is checked by its pid. The probe exits with 0 only
    // when the verdict is valid.
    Outcome outcome = run(teamProbe, {"--signing-flags", c.signingFlags, "pid", std::to_string(child->pid())});
    // The probe is the same in every case, so the description of its verifier must not vary with
    // the target.
    EXPECT_EQ(outcome.creation, "team=TEAMAAAAAA requirement=yes creation=0");
    EXPECT_EQ(outcome.verdict, c.verdict) << c.target;
    EXPECT_EQ(outcome.status, c.verdict == "valid" ? 0 : 1) << c.target;
  }
  EXPECT_EQ(run(teamProbe, {"pid", "1073741800"}).verdict,
            "-67065 SecCodeCopyGuestWithAttributes: host has no guest with the requested attributes");
}

TEST_F(HVCodeSignTest, SignedCallerChecksCodeOnDisk) {
  std::string teamProbe = probe(&pki.teamA);
  std::string sameTeam = signedCopy(CORVANE_TEST_CHILD, "tool-a", &pki.teamA);
  std::string otherTeam = signedCopy(CORVANE_TEST_CHILD, "tool-b", &pki.teamB);
  std::string foreign = signedCopy(CORVANE_TEST_CHILD, "tool-foreign", &pki.foreignLeaf);
  std::string modified = signedCopy(CORVANE_TEST_CHILD, "tool-modified", &pki.teamA);
  auto bytes = *cv::fs::ReadFile(modified);
  // Flipping one byte of the signed file breaks its signature on disk.
  bytes[200] ^= 0xff;
  ASSERT_TRUE(cv::fs::WriteFileAtomically(modified, bytes, 0755));
  // A bundle signed as a whole by team A. It passes until one of its resources is changed below.
  auto bundle = cv::pki::MakeBundle(root.path(), "Module", CORVANE_TEST_CHILD, "com.corvane.module");
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(cv::security::SignCode(*bundle, pki.signingIdentity(pki.teamA)));

  struct Case {
    std::string target;
    std::string verdict;
  };
  const Case cases[] = {
      {sameTeam, "valid"},
      {*bundle, "valid"},
      {otherTeam, "-66997 Wrong team identifier TEAMBBBBBB, expecting TEAMAAAAAA"},
      {foreign, "-67050 SecStaticCodeCheckValidity: code failed to satisfy specified code requirement(s)"},
      {modified, "-67061 SecStaticCodeCheckValidity: invalid signature (code or signature have been modified)"},
      {root / "missing", "-67068 SecStaticCodeCreateWithPath: cannot find code object on disk"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(teamProbe, {"path", c.target}).verdict, c.verdict) << c.target;

  // Changing a resource after signing breaks the bundle's seal.
  ASSERT_TRUE(cv::fs::WriteFileAtomically(*bundle + "/Contents/Resources/strings.txt", std::string_view("changed")));
  EXPECT_EQ(run(teamProbe, {"path", *bundle}).verdict,
            "-67054 SecStaticCodeCheckValidity: a sealed resource is missing or invalid");
}

TEST_F(HVCodeSignTest, CallerInABundleUsesTheBundleSignature) {
  auto bundle = cv::pki::MakeBundle(root.path(), "Probe", CORVANE_CODE_SIGN_PROBE, "com.corvane.probe");
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(cv::security::SignCode(*bundle, pki.signingIdentity(pki.teamB)));
  // The probe runs from inside the bundle, so its own code is the bundle, and the bundle's
  // signature gives it team B.
  std::string bundledProbe = *bundle + "/Contents/MacOS/Probe";
  std::string teamB = signedCopy(CORVANE_TEST_CHILD, "tool-b", &pki.teamB);
  Outcome outcome = run(bundledProbe, {"path", teamB});
  EXPECT_EQ(outcome.creation, "team=TEAMBBBBBB requirement=yes creation=0");
  EXPECT_EQ(outcome.verdict, "valid");

  // A broken seal does not make the program unsigned: its verifier stays strict and says why.
  ASSERT_TRUE(cv::fs::WriteFileAtomically(*bundle + "/Contents/Resources/strings.txt", std::string_view("x")));
  outcome = run(bundledProbe, {"path", teamB});
  // The constructor reports the broken seal (-67054) yet keeps the team and the requirement.
  // Team-B targets still pass, while other teams and unsigned code fail.
  EXPECT_EQ(outcome.creation, "team=TEAMBBBBBB requirement=yes creation=-67054");
  EXPECT_EQ(outcome.verdict, "valid");
  std::string teamA = signedCopy(CORVANE_TEST_CHILD, "tool-a", &pki.teamA);
  EXPECT_EQ(run(bundledProbe, {"path", teamA}).verdict, "-66997 Wrong team identifier TEAMAAAAAA, expecting TEAMBBBBBB");
  std::string plain = signedCopy(CORVANE_TEST_CHILD, "tool", nullptr);
  EXPECT_EQ(run(bundledProbe, {"path", plain}).verdict,
            "-67062 SecStaticCodeCheckValidity: code object is not signed at all");
}

// The own code can also be handed in, which is how a program that knows its code otherwise (and
// these in-process cases) use the verifier.
TEST_F(HVCodeSignTest, OwnCodeCanBeGiven) {
  std::string teamA = signedCopy(CORVANE_TEST_CHILD, "self-a", &pki.teamA);
  std::string teamB = signedCopy(CORVANE_TEST_CHILD, "tool-b", &pki.teamB);
  // The verifier is built from code on disk in place of the running process.
  auto ownCode = cv::security::StaticCode::CreateWithPath(teamA);
  ASSERT_TRUE(ownCode);
  HVError error;
  HVCodeSign verifier(*ownCode, &error);
  EXPECT_EQ(error.code(), 0);
  EXPECT_EQ(verifier.flags(), 0x40000009u);
  EXPECT_EQ(verifier.signingFlags(), 0u);
  EXPECT_EQ(verifier.teamID(), "TEAMAAAAAA");
  ASSERT_NE(verifier.requirement(), nullptr);
  EXPECT_EQ(verifier.requirement()->text(), "anchor apple generic");
  EXPECT_TRUE(verifier.isValidPath(teamA));
  EXPECT_FALSE(verifier.isValidPath(teamB, &error));
  EXPECT_TRUE(error.is(kHVOSStatusErrorDomain, -66997));

  auto otherCode = cv::security::StaticCode::CreateWithPath(teamB);
  ASSERT_TRUE(otherCode);
  EXPECT_TRUE(verifier.code(*otherCode, HVCodeSign::matchesRequirement));
  // Team B's signature satisfies the requirement but does not carry team A's identifier, so only
  // the team-and-flags test fails.
  EXPECT_FALSE(verifier.code(*otherCode, HVCodeSign::matchesTeamIDAndFlags));

  // The copy holds the same team and requirement, but its flags are separate atomics. Setting them
  // on the copy leaves the original passing, as the last check here shows.
  HVCodeSign copy(verifier);
  copy.setSigningFlags(0x200);
  EXPECT_EQ(copy.teamID(), "TEAMAAAAAA");
  EXPECT_FALSE(copy.isValidPath(teamA, &error));
  // The teamA copy was signed with no flags, so its status is 0 against the demanded 512.
  EXPECT_EQ(error.localizedDescription(), "Mismatched signing flags 0, expecting 512");
  EXPECT_TRUE(verifier.isValidPath(teamA));

  // This test program itself is unsigned: its own verifier is lenient.
  HVError creationError;
  // Built from the running test program, which is unsigned, so no error is reported and the
  // verifier is lenient.
  HVCodeSign own(&creationError);
  EXPECT_EQ(creationError.code(), 0);
  EXPECT_FALSE(own.teamID().has_value());
  EXPECT_EQ(own.requirement(), nullptr);
  EXPECT_TRUE(own.isValidPath(teamB));
  EXPECT_TRUE(own.isValidPID(::getpid()));
  EXPECT_TRUE(own.isValidCodeWithAttributes({{"pid", ::getpid()}}));
  // A pid given as a string is rejected when the guest is looked up, before any signature check.
  EXPECT_FALSE(own.isValidCodeWithAttributes({{"pid", "x"}}, &error));
  EXPECT_EQ(error.localizedDescription(), "SecCodeCopyGuestWithAttributes: given attribute values are invalid");
}

}  // namespace
