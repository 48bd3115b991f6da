// Test helper: a program that makes its own HVCodeSign (so the verifier reads this program's
// signature, as a signed product program would) and checks one target with it.
//
//   code_sign_probe [--signing-flags BITS] (pid PID | path PATH)
//
// Prints the verifier's team and whether it holds a requirement, then "valid" or
// "<code> <description>"; exits 0 when the target passed, 1 when it did not, 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/code_sign.h"

int main(int argc, char** argv) {
  uint32_t signingFlags = 0;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "--signing-flags") == 0) {
    signingFlags = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 0));
    i += 2;
  }
  if (i + 2 != argc) return 2;
  std::string kind = argv[i];
  std::string target = argv[i + 1];

  HVError creationError;
  HVCodeSign verifier(&creationError);
  verifier.setSigningFlags(signingFlags);
  std::printf("team=%s requirement=%s creation=%lld\n", verifier.teamID().value_or("(null)").c_str(),
              verifier.requirement() ? "yes" : "no", static_cast<long long>(creationError.code()));

  HVError error;
  bool valid = false;
  if (kind == "pid") {
    valid = verifier.isValidPID(static_cast<pid_t>(std::strtol(target.c_str(), nullptr, 10)), &error);
  } else if (kind == "path") {
    valid = verifier.isValidPath(target, &error);
  } else {
    return 2;
  }
  if (valid) {
    std::printf("valid\n");
    return 0;
  }
  std::printf("%lld %s\n", static_cast<long long>(error.code()), error.localizedDescription().c_str());
  return 1;
}
