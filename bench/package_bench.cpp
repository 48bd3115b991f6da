// Unpacking a signed package: ExtractArchive (file checks, signature and chain, extraction) against
// `bsdtar -xf` of the same package and against the floor of any checked unpacking, inflating and
// hashing every file once without writing anything.
//
// Packages of mixed files (small and medium text and binary files in many folders, one large
// binary, one large log-like text; the same 2,175 files at every size) are generated at start in a temporary folder under /tmp and
// removed at the end. Each measured run is a fresh process (this program re-executed with
// --child, or bsdtar) whose own peak resident size GNU time reports.
//
//   package_bench [--sizes=50,200] [benchmark flags]   sizes in MB
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modules/extract_archive.h"
#include "platform/fs/files.h"
#include "platform/xar/archive.h"
#include "tools/package/package_builder.h"
#include "tools/pki/test_support.h"

extern char** environ;

namespace {

constexpr uint64_t kMB = 1u << 20;

// ---- Content ----

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  uint64_t state_;
};

// Streams `size` bytes of binary noise (incompressible) or word text (compresses about 4:1).
void WriteContent(const std::string& path, uint64_t size, bool text, Random& random) {
  static const char* const kWords[] = {"module",  "agent",    "signature", "package", "enable", "status",
                                       "version", "download", "error",     "event",   "cloud",  "device",
                                       "report",  "install",  "kernel",    "trust",   "0x1f3a", "42"};
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) std::abort();
  std::vector<char> buffer(1 << 20);
  while (size > 0) {
    size_t fill = static_cast<size_t>(std::min<uint64_t>(size, buffer.size()));
    if (text) {
      size_t at = 0;
      while (at < fill) {
        const char* word = kWords[random.next() % std::size(kWords)];
        for (const char* c = word; *c && at < fill; ++c) buffer[at++] = *c;
        if (at < fill) buffer[at++] = random.next() % 12 == 0 ? '\n' : ' ';
      }
    } else {
      for (size_t at = 0; at < fill; at += 8) {
        uint64_t value = random.next();
        std::memcpy(&buffer[at], &value, std::min<size_t>(8, fill - at));
      }
    }
    if (std::fwrite(buffer.data(), 1, fill, file) != fill) std::abort();
    size -= fill;
  }
  std::fclose(file);
}

// About `total` bytes in the same number of files whatever the total, so that two sizes differ
// only in bytes: 20% one binary file, 10% one text file, the rest in 180 folders each holding ten
// small text files, a medium text file and a medium binary file.
uint64_t MakeContent(const std::string& folder, uint64_t total) {
  constexpr int kGroups = 180;
  Random random(total);
  cv::fs::CreateDirectories(folder + "/bin");
  uint64_t written = 0;
  auto write = [&](const std::string& path, uint64_t size, bool text) {
    WriteContent(path, size, text, random);
    written += size;
  };
  write(folder + "/bin/engine", total / 5, false);
  write(folder + "/engine.log", total / 10, true);
  uint64_t perGroup = (total - written) / kGroups;
  for (int group = 0; group < kGroups; ++group) {
    std::string dir = folder + "/Resources/group" + std::to_string(group);
    cv::fs::CreateDirectories(dir);
    // Sizes vary by up to a quarter around their share of the folder's budget.
    auto around = [&](uint64_t share) { return share * 3 / 4 + random.next() % (share / 2 + 1); };
    for (int i = 0; i < 10; ++i) write(dir + "/note" + std::to_string(i) + ".txt", around(perGroup / 100), true);
    write(dir + "/table.txt", around(perGroup * 4 / 10), true);
    write(dir + "/blob.bin", around(perGroup / 2), false);
  }
  return written;
}

// ---- Children ----

int ChildExtract(const std::string& package, const std::string& destination) {
  HVError error;
  if (ExtractArchive(package, destination, std::nullopt, true, &error)) return 0;
  std::fprintf(stderr, "ExtractArchive failed: %s\n", Describe(error).c_str());
  return 1;
}

// One inflate and one SHA-1 of every file's data, nothing written: the least a checked unpacking does.
int ChildInflateAndHash(const std::string& package) {
  auto archive = cv::xar::Archive::Open(package);
  int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (!archive || fd < 0) return 1;
  std::vector<uint8_t> input(64 * 1024);
  std::vector<uint8_t> output(256 * 1024);
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  for (const cv::xar::File& file : archive->files()) {
    auto data = file.data();
    if (!data || data->length == 0) continue;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return 1;
    EVP_DigestInit_ex(digest, EVP_sha1(), nullptr);
    uint64_t position = archive->heapOffset() + data->offset;
    uint64_t left = data->length;
    int status = Z_OK;
    while (left > 0 && status != Z_STREAM_END) {
      ssize_t got = ::pread(fd, input.data(), std::min<uint64_t>(left, input.size()), static_cast<off_t>(position));
      if (got <= 0) return 1;
      position += static_cast<uint64_t>(got);
      left -= static_cast<uint64_t>(got);
      stream.next_in = input.data();
      stream.avail_in = static_cast<uInt>(got);
      do {
        stream.next_out = output.data();
        stream.avail_out = static_cast<uInt>(output.size());
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) return 1;
        EVP_DigestUpdate(digest, output.data(), output.size() - stream.avail_out);
      } while (stream.avail_out == 0 && status != Z_STREAM_END);
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    EVP_DigestFinal_ex(digest, sum, nullptr);
    benchmark::DoNotOptimize(sum);
    inflateEnd(&stream);
  }
  EVP_MD_CTX_free(digest);
  ::close(fd);
  return 0;
}

// ---- Parent ----

struct Run {
  double seconds = 0;
  double peakMB = 0;
  bool ok = false;
};

std::string gSelf;
std::unique_ptr<cv::pki::ScratchRoot> gRoot;

// Runs the command under GNU time, which reports the command's own peak resident size. (wait4 on a
// spawned child would not: exec keeps the spawning process's high-water mark as a floor.)
Run Spawn(const std::vector<std::string>& command) {
  std::string report = *gRoot / "time-report";
  std::vector<std::string> storage{"/usr/bin/time", "-f", "%M", "-o", report};
  storage.insert(storage.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (std::string& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  Run run;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return run;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  auto text = cv::fs::ReadTextFile(report);
  if (!text) return Run{};
  // The last line is the figure (a failed command adds a line before it), in KiB.
  std::string figure = text->substr(0, text->find_last_not_of("\n") + 1);
  figure = figure.substr(figure.find_last_of('\n') == std::string::npos ? 0 : figure.find_last_of('\n') + 1);
  run.peakMB = std::strtod(figure.c_str(), nullptr) / 1024.0;
  return run;
}

struct Package {
  std::string path;
  uint64_t contentBytes = 0;
  uint64_t packageBytes = 0;
  size_t files = 0;
};
std::map<int, Package> gPackages;                   // by size in MB
std::map<std::pair<std::string, int>, Run> gBest;  // fastest run per (case, size)

void Measure(benchmark::State& state, const std::string& name, int sizeMB,
             const std::function<std::vector<std::string>(const std::string& out)>& command) {
  const Package& package = gPackages.at(sizeMB);
  std::string out = *gRoot / "out";
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    cv::fs::RemoveTree(out);
    cv::fs::CreateDirectories(out);
    state.ResumeTiming();
    Run run = Spawn(command(out));
    if (!run.ok) {
      state.SkipWithError("the run failed");
      break;
    }
    state.SetIterationTime(run.seconds);
    peak = std::max(peak, run.peakMB);
    Run& best = gBest[{name, sizeMB}];
    if (!best.ok || run.seconds < best.seconds) best = run;
    best.peakMB = std::max(best.peakMB, run.peakMB);
  }
  cv::fs::RemoveTree(out);
  state.counters["peak_RSS_MB"] = peak;
  state.counters["content_MB/s"] = benchmark::Counter(
      static_cast<double>(package.contentBytes) / kMB * state.iterations(), benchmark::Counter::kIsRate);
}

void Register(int sizeMB) {
  const std::string package = gPackages.at(sizeMB).path;
  std::string suffix("/");
  suffix += std::to_string(sizeMB) + "MB";
  auto add = [&](const std::string& name, std::function<std::vector<std::string>(const std::string&)> command) {
    benchmark::RegisterBenchmark(
        (name + suffix).c_str(),
        [name, sizeMB, command](benchmark::State& state) { Measure(state, name, sizeMB, command); })
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  add("ExtractArchive", [package](const std::string& out) {
    return std::vector<std::string>{gSelf, "--child", "extract", package, out + "/unpacked"};
  });
  add("bsdtar_xf", [package](const std::string& out) {
    return std::vector<std::string>{"/usr/bin/bsdtar", "-xf", package, "-C", out};
  });
  add("inflate_and_hash", [package](const std::string&) {
    return std::vector<std::string>{gSelf, "--child", "inflate-hash", package};
  });
}

void PrintSummary() {
  std::printf("\nSummary (fastest of 3 runs; ratios to ExtractArchive's time):\n");
  std::printf("%8s %7s %6s %10s | %-16s %9s %9s %7s\n", "content", "package", "files", "", "case", "time_ms",
              "peak_MB", "ratio");
  for (const auto& [size, package] : gPackages) {
    Run extract = gBest.count({"ExtractArchive", size}) ? gBest[{"ExtractArchive", size}] : Run{};
    for (const char* name : {"ExtractArchive", "bsdtar_xf", "inflate_and_hash"}) {
      auto found = gBest.find({name, size});
      if (found == gBest.end()) continue;
      const Run& run = found->second;
      std::printf("%6.0fMB %5.0fMB %6zu %10s | %-16s %9.0f %9.1f %7.2f\n",
                  static_cast<double>(package.contentBytes) / kMB, static_cast<double>(package.packageBytes) / kMB,
                  package.files, "", name, run.seconds * 1000, run.peakMB,
                  run.seconds > 0 ? extract.seconds / run.seconds : 0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--child") == 0) {
    std::string what = argv[2];
    if (what == "extract" && argc == 5) return ChildExtract(argv[3], argv[4]);
    if (what == "inflate-hash" && argc == 4) return ChildInflateAndHash(argv[3]);
    return 2;
  }
  gSelf = "/proc/self/exe";
  char self[4096];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) gSelf.assign(self, static_cast<size_t>(length));

  std::vector<int> sizes{50, 200};
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--sizes=", 8) == 0) {
      sizes.clear();
      for (const char* at = argv[i] + 8; *at;) {
        char* end = nullptr;
        sizes.push_back(static_cast<int>(std::strtol(at, &end, 10)));
        at = *end == ',' ? end + 1 : end;
        if (end == at && *at) break;
      }
    } else {
      rest.push_back(argv[i]);
    }
  }

  // The root holds the test anchor; the children inherit it through CORVANE_ROOT.
  gRoot = std::make_unique<cv::pki::ScratchRoot>();
  for (int size : sizes) {
    std::string content = *gRoot / ("content-" + std::to_string(size));
    Package package;
    package.contentBytes = MakeContent(content, static_cast<uint64_t>(size) * kMB);
    package.path = *gRoot / ("package-" + std::to_string(size) + ".xar");
    cv::package::PackageOptions options;
    options.signer = gRoot->pki().signingIdentity(gRoot->pki().teamA);
    HVError error;
    if (!cv::package::BuildPackage(content, package.path, options, &error)) {
      std::fprintf(stderr, "cannot build the package: %s\n", Describe(error).c_str());
      return 1;
    }
    cv::fs::RemoveTree(content);
    struct stat info {};
    ::stat(package.path.c_str(), &info);
    package.packageBytes = static_cast<uint64_t>(info.st_size);
    package.files = cv::xar::Archive::Open(package.path)->files().size();
    gPackages[size] = package;
  }
  for (int size : sizes) Register(size);

  int count = static_cast<int>(rest.size());
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  gRoot.reset();
  return 0;
}
