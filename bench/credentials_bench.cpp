// The credentials daemon as its clients see it: cvcredentialsd runs as a separate process in a
// scratch root (unsigned, so it serves this unsigned program) and each call goes through
// HVCredentialsService over the XPC layer. Measures a read answered from the daemon's cache, a write
// (private keychain and legacy copy, each rewritten and synced), and reads per second from several
// clients at once, each with connections of its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/credentials_service.h"
#include "platform/fs/files.h"

extern char** environ;

namespace {

cv::Dictionary Credentials(int64_t serial) {
  return {{"token", "bench-token"}, {"device", "bench-device"}, {"type", 0},
          {"data", cv::Value::Dict({{"email", "bench@example.com"}, {"serial", serial}})}};
}

// The daemon in a scratch root, started once for the whole run.
class Daemon {
 public:
  Daemon() {
    char pattern[] = "/tmp/corvane-credentials-bench.XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::setenv("CORVANE_ROOT", root_.c_str(), 1);
    const std::string log = root_ + "/cvcredentialsd.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char* argv[] = {const_cast<char*>(CVCREDENTIALSD), nullptr};
    if (posix_spawn(&pid_, CVCREDENTIALSD, &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; pid_ && i < 500 && !started(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Daemon() {
    if (pid_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(root_);
  }
  bool running() const { return pid_ != 0; }

 private:
  static bool started(const std::string& log) {
    return cv::fs::ReadTextFile(log).value_or("").find("Runloop - enter") != std::string::npos;
  }
  std::string root_;
  pid_t pid_ = 0;
};

Daemon& SharedDaemon() {
  static Daemon daemon;
  return daemon;
}

std::unique_ptr<HVCredentialsService> NewClient() {
  return std::make_unique<HVCredentialsService>("com.corvane.bench");
}

void BM_CachedRead(benchmark::State& state) {
  if (!SharedDaemon().running()) return state.SkipWithError("cvcredentialsd did not start");
  auto client = NewClient();
  if (!client->setCredentials(Credentials(0))) return state.SkipWithError("write failed");
  for (auto _ : state) {
    HVError error;
    auto credentials = client->getCredentialsWithError(&error);
    if (!credentials) return state.SkipWithError(Describe(error).c_str());
    benchmark::DoNotOptimize(credentials);
  }
}
BENCHMARK(BM_CachedRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Write(benchmark::State& state) {
  if (!SharedDaemon().running()) return state.SkipWithError("cvcredentialsd did not start");
  auto client = NewClient();
  int64_t serial = 0;
  for (auto _ : state) {
    HVError error;
    if (!client->setCredentials(Credentials(++serial), &error)) return state.SkipWithError(Describe(error).c_str());
  }
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each benchmark thread is one client; items per second is the daemon's throughput.
void BM_ReadsPerSecond(benchmark::State& state) {
  if (!SharedDaemon().running()) return state.SkipWithError("cvcredentialsd did not start");
  auto client = NewClient();
  if (state.thread_index() == 0 && !client->setCredentials(Credentials(0))) return state.SkipWithError("write failed");
  for (auto _ : state) {
    auto credentials = client->getCredentialsWithError();
    if (!credentials) return state.SkipWithError("read failed");
    benchmark::DoNotOptimize(credentials);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadsPerSecond)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
