// Cloud library costs over loopback HTTPS: request round trips with and without connection reuse,
// and how long a pushed item takes to reach the delegate. Each reports median and p99 latencies
// (microseconds) as counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "cloudlink/cloudlink.h"
#include "cloudlink/testing/cloud_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using cnp::testing::CloudTestEnvironment;

// Sorts in place and takes the element at half the size for p50 and at 99 percent, capped at the
// last index, for p99. Example: 500 samples give indexes 250 and 495; 50 give 25 and 49. No
// samples leave no counters.
void ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// With reuse off, the server is restarted on its own port allowing one request per connection, so
// each round trip opens a new connection. The shared request's source is cleared at the end so it
// does not carry over.
void RoundTrips(benchmark::State& state, bool reuse) {
  CloudTestEnvironment env;
  if (!reuse) {
    env.server().setKeepAliveMaxCount(1);
    env.server().start(env.server().port());
  }
  HVError error;
  if (!env.ok() || !env.initialize(HVNC_LIBRARY_PATH, "", &error)) {
    state.SkipWithError("cloud set-up failed");
    return;
  }
  CNPRequest& request = CNPRequest::sharedInstance();
  request.setSource(CNPSource::sourceWithAppID("com.corvane.agent", "DEVICE-1", "USER-1"));
  const cv::Value message = cv::Value::Dict({{"version", "1.3.0.25"}, {"os_version", "13.4.1"}, {"os", "osx"}});
  request.askService("connect/ping", "ping", message, nullptr);  // connect outside the measurement
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = Clock::now();
    auto reply = request.askService("connect/ping", "ping", message, &error);
    // The time is recorded before the reply is checked, so a failed sample is still among the
    // percentiles.
    micros.push_back(MicrosSince(start));
    if (!reply) {
      state.SkipWithError("request failed");
      break;
    }
  }
  ReportPercentiles(state, micros);
  request.setSource(std::nullopt);
}

void BM_RequestRoundTripReusingConnection(benchmark::State& state) { RoundTrips(state, true); }
BENCHMARK(BM_RequestRoundTripReusingConnection)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_RequestRoundTripNewConnectionEachTime(benchmark::State& state) { RoundTrips(state, false); }
BENCHMARK(BM_RequestRoundTripNewConnectionEachTime)->Unit(benchmark::kMicrosecond)->Iterations(500);

// Counts delivered events under a mutex; waitFor returns false if the count is not reached within
// ten seconds.
class Signal : public CNPPushEventDelegate {
 public:
  void receivedEvent(const CNPPushEvent&, CNPEventsListener&) override {
    std::lock_guard lock(lock_);
    ++received_;
    changed_.notify_all();
  }
  bool waitFor(int count) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return received_ >= count; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int received_ = 0;
};

// Each iteration waits, untimed, until the server has seen one more poll than events delivered so
// far, then times from push to delivery.
void BM_PushDeliveryLatency(benchmark::State& state) {
  CloudTestEnvironment env;
  HVError error;
  if (!env.ok() || !env.initialize(HVNC_LIBRARY_PATH, "", &error)) {
    state.SkipWithError("cloud set-up failed");
    return;
  }
  auto signal = std::make_shared<Signal>();
  CNPEventsListener& listener = CNPEventsListener::sharedInstance();
  listener.setEventsDelegate(signal);
  listener.setSource(CNPSource::sourceWithAppID("com.corvane.agent", "DEVICE-1", "USER-1"));
  if (!listener.startWithError(&error) || !env.server().waitForPolls(1, std::chrono::seconds(10))) {
    state.SkipWithError("listener did not start");
    return;
  }
  const cv::Value event = cv::Value::Dict({{"kind", "event"}, {"name", "applications_list_changed"}});
  std::vector<double> micros;
  int delivered = 0;
  for (auto _ : state) {
    // Push only once the next poll is held, as in the field.
    state.PauseTiming();
    env.server().waitForPolls(static_cast<size_t>(delivered) + 1, std::chrono::seconds(10));
    state.ResumeTiming();
    auto start = Clock::now();
    env.server().push(event);
    if (!signal->waitFor(++delivered)) {
      state.SkipWithError("event not delivered");
      break;
    }
    micros.push_back(MicrosSince(start));
  }
  ReportPercentiles(state, micros);
  listener.stop();
  // The listener is a shared instance, so it is stopped and its delegate cleared before signal is
  // released.
  listener.setEventsDelegate(nullptr);
}
BENCHMARK(BM_PushDeliveryLatency)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
