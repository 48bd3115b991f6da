// XPC over the platform layer: round-trip latency (median and 99th percentile) of a call with a
// reply, and one-way messages per second on one connection. Client and service run in this
// process; every message still crosses a Unix socket and both ends' queues.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "platform/fs/files.h"
#include "platform/xpc/connection.h"
#include "platform/xpc/listener.h"

namespace {

using namespace cv::xpc;

const Method<std::string, Reply<std::string>> kEcho{"echo:reply:"};
const Method<int64_t> kNote{"note:"};
const Method<Reply<int64_t>> kCount{"countWithReply:"};
const Protocol kProtocol("CVXPCBenchProtocol", {kEcho, kNote, kCount});

// A service in a scratch root, and one client connection to it.
class Service {
 public:
  Service() {
    char pattern[] = "/tmp/xpcbenchXXXXXX";
    root_ = ::mkdtemp(pattern);
    ::setenv("CORVANE_ROOT", root_.c_str(), 1);
    object_->implement(kEcho, [](std::string text, std::function<void(std::string)> reply) { reply(text); });
    object_->implement(kNote, [this](int64_t) { notes_.fetch_add(1, std::memory_order_relaxed); });
    object_->implement(kCount, [this](std::function<void(int64_t)> reply) { reply(notes_.load()); });
    listener_.setDelegate([this](Listener&, Connection& connection) {
      connection.setExportedInterface(kProtocol);
      connection.setExportedObject(object_);
      connection.resume();
      return true;
    });
    listener_.resume();
    client_ = Connection("com.corvane.bench.xpc");
    client_.setRemoteObjectInterface(kProtocol);
    client_.resume();
  }
  ~Service() {
    client_.invalidate();
    listener_.invalidate();
    cv::fs::RemoveTree(root_);
  }

  Connection& client() { return client_; }

 private:
  std::string root_;
  std::shared_ptr<ExportedObject> object_ = std::make_shared<ExportedObject>();
  std::atomic<int64_t> notes_{0};
  Listener listener_{"com.corvane.bench.xpc"};
  Connection client_;
};

void BM_RoundTrip(benchmark::State& state) {
  Service service;
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  RemoteProxy proxy = service.client().synchronousRemoteObjectProxyWithErrorHandler(
      [&state](const HVError& error) { state.SkipWithError(Describe(error).c_str()); });
  proxy.call(kEcho, payload, [](std::string) {});  // connect outside the measurement
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    proxy.call(kEcho, payload, [](std::string reply) { benchmark::DoNotOptimize(reply); });
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}
BENCHMARK(BM_RoundTrip)->Arg(16)->Arg(16 << 10)->UseRealTime();

// Batches of one-way messages, each batch closed by a call whose reply says all of it arrived.
void BM_OneWayMessages(benchmark::State& state) {
  Service service;
  const int64_t batch = state.range(0);
  RemoteProxy oneWay = service.client().remoteObjectProxy();
  RemoteProxy sync = service.client().synchronousRemoteObjectProxyWithErrorHandler(
      [&state](const HVError& error) { state.SkipWithError(Describe(error).c_str()); });
  sync.call(kCount, [](int64_t) {});
  int64_t sent = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) oneWay.call(kNote, i);
    sent += batch;
    int64_t received = 0;
    sync.call(kCount, [&received](int64_t count) { received = count; });
    if (received != sent) state.SkipWithError("messages were lost");
  }
  state.SetItemsProcessed(sent);
}
BENCHMARK(BM_OneWayMessages)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
