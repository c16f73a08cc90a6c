// SHA-256 throughput: our dispatching hash and our portable core against
// OpenSSL's EVP SHA-256, one call per hash at every size, measured in the same
// run. After the usual table it prints, per size, each of ours as a ratio of
// OpenSSL's median bytes per second, and which implementation ours picked.
//
// On a processor with the x86 SHA extensions, OpenSSL uses them too; its code
// without them, the fair baseline for the portable core, runs with
//   OPENSSL_ia32cap=":~0x20000000"                      (no SHA extensions)
//   OPENSSL_ia32cap="~0x1000020000000000:~0x20000020"   (integer code only)

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "digest/sha256.h"

namespace {

std::string randomBytes(size_t length) {
  std::mt19937_64 random(length);
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

void runOurs(benchmark::State& state, size_t size) {
  const std::string input = randomBytes(size);
  for (auto _ : state) {
    auto digest = tavix::SHA256Digest::hash(input);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void runPortable(benchmark::State& state, size_t size) {
  const std::string input = randomBytes(size);
  for (auto _ : state) {
    auto digest = tavix::SHA256Digest::hashPortable(input);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void runOpenSsl(benchmark::State& state, size_t size) {
  const std::string input = randomBytes(size);
  const EVP_MD* sha256 = EVP_sha256();
  for (auto _ : state) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &digestLength, sha256, nullptr) != 1) {
      state.SkipWithError("EVP_Digest failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

constexpr const char* kOurs = "ours";
constexpr const char* kPortable = "portable";
constexpr const char* kOpenSsl = "openssl";

std::string benchmarkName(const char* implementation, size_t size) {
  return std::string("sha256/") + implementation + "/" + std::to_string(size);
}

// Prints the usual console table and keeps each benchmark's median bytes per
// second (or its single figure when there are no repetitions).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!single && !median) continue;
      auto counter = run.counters.find("bytes_per_second");
      if (counter != run.counters.end()) throughput[run.run_name.function_name] = counter->second.value;
    }
  }
  std::map<std::string, double> throughput;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<size_t> sizes = {64, 1024, 8u << 20};
  // Interleave the three implementations at each size so that a change in the
  // machine's load affects ours and the baseline alike.
  for (size_t size : sizes) {
    benchmark::RegisterBenchmark(benchmarkName(kOurs, size).c_str(), runOurs, size);
    benchmark::RegisterBenchmark(benchmarkName(kPortable, size).c_str(), runPortable, size);
    benchmark::RegisterBenchmark(benchmarkName(kOpenSsl, size).c_str(), runOpenSsl, size);
  }

  // Defaults that make the ratios steady on a shared machine; flags given on
  // the command line come later and win.
  std::vector<char*> arguments = {argv[0]};
  std::string repetitions = "--benchmark_repetitions=5";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregatesOnly = "--benchmark_report_aggregates_only=true";
  arguments.push_back(repetitions.data());
  arguments.push_back(interleave.data());
  arguments.push_back(aggregatesOnly.data());
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-10s %14s %14s %14s %10s %10s\n", "size", "ours MB/s", "portable MB/s", "openssl MB/s",
              "ours/ossl", "port/ossl");
  for (size_t size : sizes) {
    auto figure = [&](const char* implementation) {
      auto found = reporter.throughput.find(benchmarkName(implementation, size));
      return found == reporter.throughput.end() ? 0.0 : found->second / 1e6;
    };
    const double ours = figure(kOurs), portable = figure(kPortable), openssl = figure(kOpenSsl);
    if (openssl == 0.0) continue;
    std::printf("%-10zu %14.1f %14.1f %14.1f %10.3f %10.3f\n", size, ours, portable, openssl, ours / openssl,
                portable / openssl);
  }
  const char* picked = "portable";
  switch (tavix::SHA256Digest::fastestImplementation()) {
    case tavix::SHA256Digest::Implementation::portable:
      break;
    case tavix::SHA256Digest::Implementation::shaExtensions:
      picked = "x86 SHA extensions";
      break;
    case tavix::SHA256Digest::Implementation::armv8:
      picked = "ARMv8 SHA-256 instructions";
      break;
  }
  std::printf("ours runs on: %s\n", picked);
  return 0;
}
