// Recording speed of the whole receiver: 10,000 capture_event PostToolUse
// calls of about 2 KB each, capture on, piped into the built binary, against
// baseline_recording (the same system calls per event with fixed bytes and no
// JSON) on the same input, measured alternately in the same run.
//
// Build both programs (targets recording_bench and baseline_recording), then
// run recording_bench. The counters give µs per event for each and their ratio.

#include <signal.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

constexpr int kEvents = 10'000;

// About 2 KB per request, with the escapes and non-ASCII text a tool result holds.
std::string makeInput() {
  std::string input;
  const std::string command(900, 'c');
  std::string output;
  // JSON string content: escaped quotes, slash, backslash, tab and line feed, and UTF-8 text.
  while (output.size() < 880) output += R"(line \"quoted\" / path\\to\tfile \u00e9t\u00e9 )" "\xe2\x9c\x93" R"(\n)";
  for (int n = 0; n < kEvents; ++n) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(n + 1) +
             R"(,"method":"tools/call","params":{"name":"capture_event","arguments":{"tavix_session_key":"k",)"
             R"("hook_event_name":"PostToolUse","session_id":"0b6f2c0e-3a51-4f0e-9d7c-1f2e3d4c5b6a",)"
             R"("prompt_id":"p-)" + std::to_string(n / 50) + R"(","tool_name":"Bash","tool_input":{"command":")" +
             command + R"(","description":"Run it"},"tool_response":{"stdout":")" + output +
             R"(","stderr":"","interrupted":false}}}})" "\n";
  }
  return input;
}

// Runs the program with a fresh capture folder (capture on) under `parent`,
// feeds it the input through a pipe and drains its replies.
tavix::bench::PipeRun runOnce(const std::string& program, const std::string& input, const std::string& parent) {
  const std::string root = tavix::bench::makeCaptureFolder(parent + "/tavix-recording-bench-XXXXXX");
  tavix::bench::PipeRun run = tavix::bench::pipeThrough(program, root, input);
  std::filesystem::remove_all(std::filesystem::path(root).parent_path());
  // Every request must have been answered with a result, not an error.
  const std::string& replies = run.replies;
  size_t results = 0;
  for (size_t start = 0; start < replies.size();) {
    size_t end = replies.find('\n', start);
    if (end == std::string::npos) break;
    results += replies.compare(start, 8, "{\"error\"") != 0;
    start = end + 1;
  }
  if (!tavix::bench::exitedCleanly(run.status) || results != static_cast<size_t>(kEvents)) {
    throw std::runtime_error(program + " did not answer every request with a result");
  }
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each iteration runs the baseline and the receiver once each, in alternating
// order; the figures are medians over the iterations, and the ratio is the
// median of the per-iteration ratios (robust against a busy machine).
// Argument 0: the capture folder on disk (/tmp); 1: in memory (/dev/shm),
// which leaves out the file system's journal and shows the program's own cost.
void BM_RecordingVersusSystemCalls(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string parent = state.range(0) == 0 ? "/tmp" : "/dev/shm";
  const std::string input = makeInput();
  const std::string baseline = tavix::bench::besideThisProgram("baseline_recording");
  std::vector<double> receiverWall, baselineWall, wallRatio, receiverCpu, baselineCpu, cpuRatio;
  int runs = 0;
  for (auto _ : state) {
    tavix::bench::PipeRun base, receiver;
    if (runs % 2 == 0) {
      base = runOnce(baseline, input, parent);
      receiver = runOnce(TAVIX_CAPTURE_BIN, input, parent);
    } else {
      receiver = runOnce(TAVIX_CAPTURE_BIN, input, parent);
      base = runOnce(baseline, input, parent);
    }
    receiverWall.push_back(receiver.wall / kEvents * 1e6);
    baselineWall.push_back(base.wall / kEvents * 1e6);
    wallRatio.push_back(receiver.wall / base.wall);
    receiverCpu.push_back(receiver.cpu / kEvents * 1e6);
    baselineCpu.push_back(base.cpu / kEvents * 1e6);
    cpuRatio.push_back(receiver.cpu / base.cpu);
    ++runs;
  }
  state.counters["receiver_us"] = median(receiverWall);
  state.counters["baseline_us"] = median(baselineWall);
  state.counters["ratio"] = median(wallRatio);
  state.counters["receiver_cpu_us"] = median(receiverCpu);
  state.counters["baseline_cpu_us"] = median(baselineCpu);
  state.counters["cpu_ratio"] = median(cpuRatio);
  std::printf("recording (%s): receiver %.1f us/event, system-call baseline %.1f us/event, ratio %.3f "
              "(cpu %.1f vs %.1f us/event, ratio %.3f); goal <= 1.3\n",
              parent.c_str(), median(receiverWall), median(baselineWall), median(wallRatio), median(receiverCpu),
              median(baselineCpu), median(cpuRatio));
}
BENCHMARK(BM_RecordingVersusSystemCalls)->Arg(0)->Arg(1)->Iterations(8)->Unit(benchmark::kSecond);

}  // namespace
