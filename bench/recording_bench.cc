// Recording speed of the whole receiver in its steady state: 10,000
// capture_event PostToolUse calls of about 2 KB each in one conversation,
// capture on, piped into the built binary, against baseline_recording (the
// same system calls per event with fixed bytes and no JSON) on the same input.
//
// The first 1,000 calls warm the program up and are not timed: the figures are
// the wall and CPU time of the other 9,000, from the first of their bytes
// written to the last reply read, while the program keeps running. Every
// iteration runs both programs on the disk's file system (/var/tmp) and in
// memory (/dev/shm, a tmpfs that leaves out the file system's journal and
// shows the programs' own cost), in rotating order; the figures are medians
// over the iterations, and each ratio the median of the per-iteration ratios
// (robust against a busy machine).
//
// Build both programs (targets recording_bench and baseline_recording), then
// run recording_bench. It prints µs per event for each and their ratio beside
// the goal, for both file systems.

#include <linux/magic.h>
#include <signal.h>
#include <sys/vfs.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

constexpr int kEvents = 10'000;
constexpr int kWarmup = 1'000;
constexpr double kGoal = 1.3;

struct Folder {
  const char* label;
  const char* path;
  bool inMemory;
};
constexpr std::array<Folder, 2> kFolders = {{{"disk", "/var/tmp", false}, {"memory", "/dev/shm", true}}};

// The name of the file system that holds `path`; ends the benchmark when it
// is not of the kind the figure is meant for.
std::string fileSystemOf(const Folder& folder) {
  struct statfs info {};
  if (::statfs(folder.path, &info) != 0) tavix::bench::fail(std::string("cannot read the file system of ") + folder.path);
  const bool memory = info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC;
  if (memory != folder.inMemory) {
    tavix::bench::fail(std::string(folder.path) + (memory ? " is in memory, not on disk" : " is not a tmpfs"));
  }
  switch (info.f_type) {
    case EXT4_SUPER_MAGIC: return "ext4";
    case TMPFS_MAGIC: return "tmpfs";
    case RAMFS_MAGIC: return "ramfs";
    case XFS_SUPER_MAGIC: return "xfs";
    case BTRFS_SUPER_MAGIC: return "btrfs";
    default: {
      char name[32];
      std::snprintf(name, sizeof name, "file system 0x%lx", static_cast<unsigned long>(info.f_type));
      return name;
    }
  }
}

struct Steady {
  double wall = 0;  // µs per event
  double cpu = 0;   // µs per event, the program's user and system time
};

// Runs the program on a fresh capture folder (capture on) under `parent`:
// the warm-up calls, then the timed ones in the same process. Every request
// must be answered with a result, not an error.
Steady runOnce(const std::string& program, const std::string& warmup, const std::string& timed,
               const std::string& parent) {
  const std::string root = tavix::bench::makeCaptureFolder(parent + "/tavix-recording-bench-XXXXXX");
  std::string replies;
  Steady steady;
  {
    tavix::bench::Server server({program}, root);
    tavix::bench::pump(server, warmup, kWarmup, &replies);
    const double cpu = server.cpuSeconds();
    const auto wall = tavix::bench::pump(server, timed, kEvents - kWarmup, &replies);
    steady.cpu = (server.cpuSeconds() - cpu) / (kEvents - kWarmup) * 1e6;
    steady.wall = std::chrono::duration<double>(wall).count() / (kEvents - kWarmup) * 1e6;
    if (server.finish() != 0) tavix::bench::fail(program + " ended with an error status");
  }
  std::filesystem::remove_all(std::filesystem::path(root).parent_path());
  size_t results = 0;
  for (size_t start = 0, end; (end = replies.find('\n', start)) != std::string::npos; start = end + 1) {
    results += replies.compare(start, 8, "{\"error\"") != 0;
  }
  if (results != static_cast<size_t>(kEvents)) tavix::bench::fail(program + " did not answer every request with a result");
  return steady;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_RecordingVersusSystemCalls(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  std::array<std::string, kFolders.size()> fileSystems;
  for (size_t f = 0; f < kFolders.size(); ++f) fileSystems[f] = fileSystemOf(kFolders[f]);
  const std::string all = tavix::bench::toolEventRequests(kEvents);
  size_t split = 0;
  for (int n = 0; n < kWarmup; ++n) split = all.find('\n', split) + 1;
  const std::string warmup = all.substr(0, split), timed = all.substr(split);
  const std::string programs[] = {TAVIX_CAPTURE_BIN, tavix::bench::besideThisProgram("baseline_recording")};

  // [folder][0: receiver, 1: baseline]: per-iteration figures.
  std::vector<double> wall[2][2], cpu[2][2], wallRatio[2], cpuRatio[2];
  int iteration = 0;
  for (auto _ : state) {
    Steady runs[2][2];
    // Four runs, each iteration starting one place further along.
    for (int k = 0; k < 4; ++k) {
      const int slot = (k + iteration) % 4, f = slot / 2, p = slot % 2;
      runs[f][p] = runOnce(programs[p], warmup, timed, kFolders[f].path);
    }
    for (int f = 0; f < 2; ++f) {
      for (int p = 0; p < 2; ++p) {
        wall[f][p].push_back(runs[f][p].wall);
        cpu[f][p].push_back(runs[f][p].cpu);
      }
      wallRatio[f].push_back(runs[f][0].wall / runs[f][1].wall);
      cpuRatio[f].push_back(runs[f][0].cpu / runs[f][1].cpu);
    }
    ++iteration;
  }
  std::printf("Steady-state recording (calls %d to %d of %d, one conversation), against the system-call floor; "
              "medians of %d runs:\n",
              kWarmup + 1, kEvents, kEvents, iteration);
  for (size_t f = 0; f < kFolders.size(); ++f) {
    const std::string label = kFolders[f].label;
    state.counters[label + "_ratio"] = median(wallRatio[f]);
    state.counters[label + "_cpu_ratio"] = median(cpuRatio[f]);
    state.counters[label + "_receiver_us"] = median(wall[f][0]);
    state.counters[label + "_baseline_us"] = median(wall[f][1]);
    std::printf("  %-6s (%s, %s): receiver %.1f us/event, floor %.1f us/event, ratio %.2f  (goal <= %.1f); "
                "CPU %.1f against %.1f us/event, ratio %.2f\n",
                kFolders[f].label, kFolders[f].path, fileSystems[f].c_str(), median(wall[f][0]), median(wall[f][1]),
                median(wallRatio[f]), kGoal, median(cpu[f][0]), median(cpu[f][1]), median(cpuRatio[f]));
  }
}
BENCHMARK(BM_RecordingVersusSystemCalls)->Iterations(8)->Unit(benchmark::kSecond);

}  // namespace
