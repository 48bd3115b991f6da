// Signature checks of large code: how long the agent takes to accept a 50 MB module executable or
// a connecting process that runs one.
#include <benchmark/benchmark.h>

#include <openssl/rand.h>

#include <cstdlib>

#include "foundation/code_sign.h"
#include "platform/fs/files.h"
#include "platform/security/code_signer.h"
#include "platform/security/static_code.h"
#include "tools/pki/test_support.h"

namespace {

// 50 shifted left by 20 bits: 52,428,800 bytes.
constexpr size_t kExecutableSize = 50u << 20;

// A root with the test anchor and a signed 50 MB file, made once.
struct Fixture {
  cv::pki::ScratchRoot root;
  std::string executable = root / "large-executable";
  cv::security::Requirement requirement = *cv::security::Requirement::CreateWithString("anchor apple generic");

  // Fills the file with random bytes and signs it with teamA's identity; any failure aborts, since
  // both benchmarks need the signed file.
  Fixture() {
    cv::Data bytes(kExecutableSize);
    RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
    if (!cv::fs::WriteFileAtomically(executable, bytes, 0755) ||
        !cv::security::SignCode(executable, root.pki().signingIdentity(root.pki().teamA))) {
      std::abort();
    }
  }
};

// Built on first use and kept for the process, so the large file is written and signed only once
// for both benchmarks.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_StaticCodeCheckValidity50MB(benchmark::State& state) {
  Fixture& fixture = Shared();
  for (auto _ : state) {
    // A new StaticCode is made in each pass, so every check starts from the path.
    auto code = cv::security::StaticCode::CreateWithPath(fixture.executable);
    cv::security::OSStatus status = code->checkValidity(HVCodeSign::kDefaultFlags, &fixture.requirement);
    if (status != 0) state.SkipWithError("check failed");
    benchmark::DoNotOptimize(status);
  }
  // Counts the whole file for each iteration, so the report includes a throughput figure.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kExecutableSize));
}
BENCHMARK(BM_StaticCodeCheckValidity50MB)->Unit(benchmark::kMillisecond);

// Signs a small own program to build the verifier from; the timed loop then validates only the
// large file.
void BM_HVCodeSignIsValidPath50MB(benchmark::State& state) {
  Fixture& fixture = Shared();
  std::string own = fixture.root / "own";
  cv::fs::WriteFileAtomically(own, std::string_view("own program"), 0755);
  cv::security::SignCode(own, fixture.root.pki().signingIdentity(fixture.root.pki().teamA));
  HVCodeSign verifier(*cv::security::StaticCode::CreateWithPath(own));
  for (auto _ : state) {
    HVError error;
    if (!verifier.isValidPath(fixture.executable, &error)) state.SkipWithError("check failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kExecutableSize));
}
BENCHMARK(BM_HVCodeSignIsValidPath50MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
