// Costs of the keychain: the key derivation (what unlocking a keychain costs once per process and
// password) and the per-call costs of an unlocked keychain (every call reads, decrypts and, for
// changes, rewrites the file).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "accounts/keychain.h"
#include "platform/keychain/key_derivation.h"
#include "platform/keychain/keychain.h"

namespace {

namespace sec = cv::security;

const std::string kPassword = "8B1A5C3E-2D4F-4E6A-9B7C-1D2E3F4A5B6C";  // a platform UUID's length

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void Derive(benchmark::State& state, const sec::KeyDerivation& derivation) {
  const uint8_t salt[32] = {1, 2, 3};
  for (auto _ : state) {
    sec::DerivedKeys keys;
    if (!sec::DeriveKeys(derivation, Bytes(kPassword), salt, keys)) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(keys.encryption.data());
  }
}

// The default: scrypt N = 2^15, r = 8, p = 1.
void BM_DeriveDefault(benchmark::State& state) { Derive(state, sec::KeyDerivation::Default()); }
BENCHMARK(BM_DeriveDefault)->Unit(benchmark::kMillisecond);

void BM_DeriveScrypt(benchmark::State& state) {
  Derive(state, sec::KeyDerivation::Scrypt(uint32_t(state.range(0)), 8, 1));
}
BENCHMARK(BM_DeriveScrypt)->DenseRange(14, 16)->Unit(benchmark::kMillisecond);

void BM_DerivePBKDF2(benchmark::State& state) { Derive(state, sec::KeyDerivation::PBKDF2(uint32_t(state.range(0)))); }
BENCHMARK(BM_DerivePBKDF2)->Arg(310000)->Arg(600000)->Unit(benchmark::kMillisecond);

// A keychain under a temporary root holding the credentials item.
class Fixture {
 public:
  Fixture() {
    char name[] = "/tmp/corvane-keychain-bench.XXXXXX";
    root_ = ::mkdtemp(name);
    ::setenv("CORVANE_ROOT", root_.c_str(), 1);
    keychain_ = HVKeychain::initWithKeychain(root_ + "/Account.keychain", kPassword);
    keychain_->setItem("com.corvane.connect-login", credentials());
  }
  ~Fixture() {
    keychain_.reset();
    std::filesystem::remove_all(root_);
    ::unsetenv("CORVANE_ROOT");
  }
  HVKeychain& keychain() { return *keychain_; }
  std::string path() const { return root_ + "/Account.keychain"; }
  static cv::Value credentials() {
    return cv::Value::Dict({{"token", "0123456789abcdef0123456789abcdef"},
                            {"device", "fedcba9876543210"},
                            {"type", 0},
                            {"data", cv::Value::Dict({{"email", "someone@example.com"}})}});
  }

 private:
  std::string root_;
  std::shared_ptr<HVKeychain> keychain_;
};

// A daemon's first request: open the file and unlock it with the platform UUID.
void BM_OpenAndUnlock(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) {
    auto keychain = sec::Keychain::Open(fixture.path());
    if (!keychain->unlock(Bytes(kPassword))) state.SkipWithError("unlock failed");
  }
}
BENCHMARK(BM_OpenAndUnlock)->Unit(benchmark::kMillisecond);

// Later requests on the unlocked keychain.
void BM_GetItem(benchmark::State& state) {
  Fixture fixture;
  for (auto _ : state) benchmark::DoNotOptimize(fixture.keychain().getItem("com.corvane.connect-login"));
}
BENCHMARK(BM_GetItem)->Unit(benchmark::kMicrosecond);

void BM_SetItem(benchmark::State& state) {
  Fixture fixture;
  const cv::Value credentials = Fixture::credentials();
  for (auto _ : state) {
    if (!fixture.keychain().setItem("com.corvane.connect-login", credentials)) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_SetItem)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
