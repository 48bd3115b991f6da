// Costs of the foundation helpers that sit on hot paths: log calls (filtered and printed), version
// comparison, MD5 text and gzip.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "foundation/data_utils.h"
#include "foundation/log.h"
#include "foundation/string_utils.h"

namespace {

// Sets the threshold to Error so the Debug call below is filtered, and times only that filtered
// path. ClobberMemory keeps the compiler from dropping the loop when the call itself leaves
// nothing observable.
void BM_FilteredLogCall(benchmark::State& state) {
  HVLogSetThreshold(HVLogLevelError);
  std::string argument = "a description that would be costly to format";
  for (auto _ : state) {
    HVLogDebug("filtered %@ %d %@", argument, 42, cv::Value::Dict({{"key", "value"}}));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FilteredLogCall);

// The same call when printed, to /dev/null, for comparison with the filtered cost.
void BM_PrintedLogCall(benchmark::State& state) {
  // Flushing before the redirect sends text already buffered to the real stdout rather than to
  // /dev/null, and the dup in saved is what brings the terminal back afterwards.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  FILE* sink = std::fopen("/dev/null", "w");
  ::dup2(::fileno(sink), STDOUT_FILENO);
  HVLogSetThreshold(HVLogLevelDebug);
  std::string argument = "a description that would be costly to format";
  for (auto _ : state) {
    HVLogDebug("printed %@ %d %@", argument, 42, cv::Value::Dict({{"key", "value"}}));
  }
  // Puts the threshold back to Error, the level BM_FilteredLogCall also uses. The flush comes
  // before the dup2 so that log lines still buffered in stdio land in /dev/null and not on the
  // terminal.
  HVLogSetThreshold(HVLogLevelError);
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::fclose(sink);
}
BENCHMARK(BM_PrintedLogCall);

void BM_VersionCompare(benchmark::State& state) {
  for (auto _ : state) {
    // The first pair differs only in its last component, where text order and numeric order
    // disagree ("3" sorts after "25" as text, but 25 > 3). The second pair is equal, so every
    // component gets compared.
    benchmark::DoNotOptimize(hv::versionCompare("1.3.0.25", "1.3.0.3"));
    benchmark::DoNotOptimize(hv::versionCompare("10.15.7", "10.15.7"));
  }
}
BENCHMARK(BM_VersionCompare);

void BM_Md5OfString(benchmark::State& state) {
  std::string email = "someone.with.a.long.name@example.com";
  for (auto _ : state) benchmark::DoNotOptimize(hv::md5(email));
}
BENCHMARK(BM_Md5OfString);

cv::Data MixedMebibyte() {
  // Half text-like, half random: closer to logs and reports than either extreme.
  std::mt19937 generator(7);
  // 1 << 20 = 1,048,576 bytes. Odd indexes get letters ('a' + i % 26, so i = 1 and i = 27 both
  // give 'b') and even indexes get generator bytes.
  cv::Data data(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = i % 2 ? static_cast<uint8_t>('a' + i % 26) : static_cast<uint8_t>(generator());
  }
  return data;
}

void BM_GzipMebibyte(benchmark::State& state) {
  cv::Data data = MixedMebibyte();
  for (auto _ : state) benchmark::DoNotOptimize(hv::gzippedData(data));
  // Bytes are counted as the uncompressed input size times the iteration count.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_GzipMebibyte)->Unit(benchmark::kMillisecond);

void BM_GunzipMebibyte(benchmark::State& state) {
  // Compresses once, outside the loop, so only decompression is timed.
  cv::Data packed = *hv::gzippedData(MixedMebibyte());
  for (auto _ : state) benchmark::DoNotOptimize(hv::gunzippedData(packed));
  // Counts the uncompressed 1 MiB per iteration, so its rate lines up with BM_GzipMebibyte's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_GunzipMebibyte)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
