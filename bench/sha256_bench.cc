// SHA-256 throughput: each of our implementations that this build has and
// this processor runs, against OpenSSL's EVP SHA-256, one call per hash, at
// 64 B, 1 KiB and 8 MiB, measured in the same run.
//
// On a processor with the x86 SHA extensions OpenSSL uses them too, which is
// the baseline for our SHA-instruction paths. The baseline for the paths that
// use no SHA instructions is OpenSSL with its SHA path masked:
//   OPENSSL_ia32cap=":~0x20000000"
// OpenSSL reads that once, when it is loaded, so this program measures it in
// a child process of its own (itself, started again with that environment).
// The child's runs and this process's take turns, round after round, so that
// a change in the machine's load affects ours and the baselines alike; each
// figure is the median of its rounds.
//
// Prints, per size and implementation, MB/s beside the baseline's and their
// ratio, then the goal's figure: the fastest implementation without SHA
// instructions at 8 MiB over masked OpenSSL's.
//
// Usage: sha256_bench [--rounds N] [Google Benchmark flags, such as
//        --benchmark_min_time=1]

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "digest/sha256.h"

extern char** environ;

namespace {

using tavix::SHA256Digest::Implementation;

constexpr const char* kMaskedVariable = "OPENSSL_ia32cap";
constexpr const char* kMaskedValue = ":~0x20000000";
constexpr const char* kChildFlag = "--openssl-masked-child";

const std::vector<size_t> kSizes = {64, 1024, 8u << 20};

struct Ours {
  const char* name;
  Implementation implementation;
  bool available;
  bool shaInstructions;
};

// Our implementations in this build, and whether this processor runs each.
std::vector<Ours> ourImplementations() {
  namespace D = tavix::SHA256Digest;
  return {
      {"portable", Implementation::portable, true, false},
#if defined(__x86_64__)
      {"shaExtensions", Implementation::shaExtensions, D::hasShaExtensions(), true},
      {"avx2", Implementation::avx2, D::hasAvx2Bmi2(), false},
      {"ssse3", Implementation::ssse3, D::hasSsse3(), false},
#endif
#if defined(__aarch64__)
      {"armv8", Implementation::armv8, D::hasArmv8Sha256(), true},
#endif
  };
}

const char* nameOf(Implementation implementation) {
  for (const Ours& ours : ourImplementations()) {
    if (ours.implementation == implementation) return ours.name;
  }
  return "?";
}

std::string randomBytes(size_t length) {
  std::mt19937_64 random(length);
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

void runOurs(benchmark::State& state, Implementation implementation, size_t size) {
  const std::string input = randomBytes(size);
  tavix::SHA256Digest::Hasher hasher(implementation);
  for (auto _ : state) {
    hasher.update(input);
    auto digest = hasher.finish();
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

std::string benchmarkName(std::string_view implementation, size_t size) {
  return "sha256/" + std::string(implementation) + "/" + std::to_string(size);
}

// Keeps each run's bytes per second and prints nothing: the figures are
// printed once, after all rounds.
class Collector : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      auto counter = run.counters.find("bytes_per_second");
      if (counter != run.counters.end()) throughput[run.run_name.function_name] = counter->second.value;
    }
  }
  std::map<std::string, double> throughput;
};

// One run of every registered benchmark, in random order, with the flags
// given (Google Benchmark's own flags are read once, by Initialize).
std::map<std::string, double> runOnce() {
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  return collector.throughput;
}

// In the child: OpenSSL, masked, once at each size; each figure printed as
// "name bytes-per-second" on its own line.
int runMaskedChild() {
  const char* mask = std::getenv(kMaskedVariable);
  if (mask == nullptr || std::strcmp(mask, kMaskedValue) != 0) {
    std::fprintf(stderr, "sha256_bench: %s runs only with %s=\"%s\"\n", kChildFlag, kMaskedVariable, kMaskedValue);
    return 2;
  }
  for (size_t size : kSizes) {
    benchmark::RegisterBenchmark(benchmarkName("openssl-masked", size).c_str(), runOpenSsl, size);
  }
  for (const auto& [name, value] : runOnce()) std::printf("%s %.17g\n", name.c_str(), value);
  return 0;
}

// Starts this program again as the masked child, with the same benchmark
// flags, and reads its figures; exits the bench when the child fails.
std::map<std::string, double> runMaskedChildProcess(const std::vector<std::string>& flags) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, kMaskedVariable, std::strlen(kMaskedVariable)) == 0 &&
        (*entry)[std::strlen(kMaskedVariable)] == '=') {
      continue;
    }
    environment.emplace_back(*entry);
  }
  environment.push_back(std::string(kMaskedVariable) + "=" + kMaskedValue);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> arguments = {"/proc/self/exe", kChildFlag};
  arguments.insert(arguments.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int output[2];
  if (pipe(output) != 0) {
    std::perror("sha256_bench: pipe");
    std::exit(1);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  posix_spawn_file_actions_addclose(&actions, output[1]);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(output[1]);
  if (spawned != 0) {
    std::fprintf(stderr, "sha256_bench: cannot start the masked OpenSSL run: %s\n", std::strerror(spawned));
    std::exit(1);
  }
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(output[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0) continue;  // (EINTR)
    text.append(buffer, static_cast<size_t>(got));
  }
  close(output[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "sha256_bench: the masked OpenSSL run failed\n");
    std::exit(1);
  }
  std::map<std::string, double> figures;
  char name[256];
  double value = 0;
  for (const char* at = text.c_str(); std::sscanf(at, "%255s %lf", name, &value) == 2;) {
    figures[name] = value;
    at = std::strchr(at, '\n');
    if (at == nullptr) break;
    ++at;
  }
  return figures;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const bool child = argc > 1 && std::strcmp(argv[1], kChildFlag) == 0;
  int rounds = 5;
  // Google Benchmark's flags, passed on to the child too. Every benchmark
  // runs once per round, in random order within the round.
  std::vector<std::string> flags = {"--benchmark_enable_random_interleaving=true"};
  for (int i = child ? 2 : 1; i < argc; ++i) {
    if (!child && std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      flags.emplace_back(argv[i]);
    }
  }
  std::vector<char*> arguments = {argv[0]};
  for (std::string& flag : flags) arguments.push_back(flag.data());
  int count = static_cast<int>(arguments.size());
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
  if (child) return runMaskedChild();

  const std::vector<Ours> ours = ourImplementations();
  for (size_t size : kSizes) {
    for (const Ours& implementation : ours) {
      if (!implementation.available) continue;
      benchmark::RegisterBenchmark(benchmarkName(implementation.name, size).c_str(), runOurs,
                                   implementation.implementation, size);
    }
    benchmark::RegisterBenchmark(benchmarkName("openssl", size).c_str(), runOpenSsl, size);
  }
  // The mask names an x86 feature; elsewhere there is no masked baseline.
#if defined(__x86_64__)
  const bool masked = true;
#else
  const bool masked = false;
#endif

  std::map<std::string, std::vector<double>> figures;
  for (int round = 1; round <= rounds; ++round) {
    std::fprintf(stderr, "round %d of %d\n", round, rounds);
    if (masked) {
      for (const auto& [name, value] : runMaskedChildProcess(flags)) figures[name].push_back(value);
    }
    for (const auto& [name, value] : runOnce()) figures[name].push_back(value);
  }
  auto megabytesPerSecond = [&](std::string_view implementation, size_t size) {
    auto found = figures.find(benchmarkName(implementation, size));
    return found == figures.end() ? 0.0 : median(found->second) / 1e6;
  };

  std::printf("\nMB/s, median of %d rounds; each of ours beside OpenSSL, and those without SHA\n"
              "instructions beside OpenSSL with its SHA path masked (%s=\"%s\")\n\n",
              rounds, kMaskedVariable, kMaskedValue);
  std::printf("%-9s %-15s %10s   %-16s %10s %8s\n", "size", "ours", "MB/s", "baseline", "MB/s", "ratio");
  for (size_t size : kSizes) {
    const double openssl = megabytesPerSecond("openssl", size);
    const double opensslMasked = megabytesPerSecond("openssl-masked", size);
    std::printf("%-9zu %-15s %10s   %-16s %10.1f\n", size, "", "", "openssl", openssl);
    if (masked) std::printf("%-9zu %-15s %10s   %-16s %10.1f\n", size, "", "", "openssl-masked", opensslMasked);
    for (const Ours& implementation : ours) {
      if (!implementation.available) continue;
      const double mine = megabytesPerSecond(implementation.name, size);
      const bool againstMasked = masked && !implementation.shaInstructions;
      const double baseline = againstMasked ? opensslMasked : openssl;
      std::printf("%-9zu %-15s %10.1f   %-16s %10.1f %8.3f\n", size, implementation.name, mine,
                  againstMasked ? "openssl-masked" : "openssl", baseline, baseline > 0 ? mine / baseline : 0.0);
    }
  }
  for (const Ours& implementation : ours) {
    if (!implementation.available) std::printf("not on this processor: %s\n", implementation.name);
  }

  if (masked) {
    const size_t large = kSizes.back();
    const char* fastest = nullptr;
    double best = 0;
    for (const Ours& implementation : ours) {
      if (!implementation.available || implementation.shaInstructions) continue;
      const double mine = megabytesPerSecond(implementation.name, large);
      if (fastest == nullptr || mine > best) fastest = implementation.name, best = mine;
    }
    const double baseline = megabytesPerSecond("openssl-masked", large);
    std::printf("\nwithout SHA instructions at %zu bytes: %s, %.3f x masked OpenSSL (goal >= 0.95)\n", large,
                fastest, baseline > 0 ? best / baseline : 0.0);
  }
  std::printf("hash and Hasher use: %s\n", nameOf(tavix::SHA256Digest::fastestImplementation()));
  return 0;
}
