// What the first-message ask and retention cost, through the built binary.
//
// Every measured run pipes a stream of capture_event calls of about 2 KB into
// a fresh program whose capture folder (capture on) already holds 50
// conversations with event files and ask records, made by a receiver beforehand
// and not timed. The two sides of each comparison run alternately in the same
// benchmark. The counters give µs per event, as the program's CPU time (user
// and system) and as wall time, and the ratios:
//
//   retention       UserPromptSubmit (runs retention over the 50 conversations)
//                   in a conversation whose ask is settled, against
//                   baseline_recording on the same input: the same system
//                   calls (listing, an lstat per entry, the append, the record
//                   writes) with fixed bytes. Goal: ratio <= 1.3.
//   ask             PostToolUse that asks (a new conversation whose prompt was
//                   missed: the ask record is made and the instruction built)
//                   against baseline_recording on the same input (which makes
//                   the record too). Goal: ratio <= 1.3.
//   prompt_vs_tool  the receiver's UserPromptSubmit against its PostToolUse of
//                   the same size: what retention adds to an event.
//   ask_vs_no_ask   the receiver's asking PostToolUse against the same event
//                   from a subagent (the ask flow finds no record and stops).
//
// Build the target ask_bench (with -DTAVIX_BENCH=ON) and run it.

#include <signal.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_support.h"

namespace {

constexpr int kEvents = 10'000;
constexpr int kConversations = 50;

// About 2 KB of a tool's input and output, with escapes and non-ASCII text.
std::string payload(size_t extra) {
  std::string output;
  // JSON text: escaped quotes, backslash, tab and line feed, and UTF-8.
  while (output.size() < 880) output += R"(line \"quoted\" / path\\to\tfile )" "\xc3\xa9t\xc3\xa9 \xe2\x9c\x93" R"(\n)";
  return R"("tool_name":"Bash","tool_input":{"command":")" + std::string(900 + extra, 'c') +
         R"(","description":"Run it"},"tool_response":{"stdout":")" + output + R"(","stderr":"","interrupted":false})";
}

// One capture_event request line. `fields` are the hook's own fields.
std::string request(int id, const std::string& session, const std::string& fields) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"capture_event","arguments":{"tavix_session_key":")" + session +
         R"(","session_id":"0b6f2c0e-3a51-4f0e-9d7c-1f2e3d4c5b6a",)" + fields + "}}}\n";
}

struct Cost {
  double wall = 0;  // seconds from start to the receiver's exit
  double cpu = 0;   // the receiver's user and system time, in seconds
};

// Pipes the input into the program on the folder, drains its replies and
// answers what the program cost.
Cost pipeThrough(const std::string& program, const std::string& root, const std::string& input,
                 size_t expectedReplies) {
  const tavix::bench::PipeRun run = tavix::bench::pipeThrough(program, root, input);
  if (!tavix::bench::exitedCleanly(run.status) ||
      static_cast<size_t>(std::count(run.replies.begin(), run.replies.end(), '\n')) != expectedReplies) {
    throw std::runtime_error(program + " did not answer every request");
  }
  // Every reply must be a plain tool result, or the figures mean nothing.
  if (run.replies.find("\"error\"") != std::string::npos || run.replies.find("isError") != std::string::npos) {
    throw std::runtime_error("the receiver answered an error: " + run.replies.substr(0, 300));
  }
  return Cost{run.wall, run.cpu};
}

// A capture folder with 50 conversations, each with a seen prompt whose ask
// was made on its first tool event; answers the folder.
std::string makeFolder(const std::string& parent) {
  const std::string root = tavix::bench::makeCaptureFolder(parent + "/tavix-ask-bench-XXXXXX");
  std::string setup;
  int id = 0;
  for (int n = 0; n < kConversations; ++n) {
    const std::string session = "conversation-" + std::to_string(n);
    setup += request(++id, session, R"("hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"Fix the build")");
    setup += request(++id, session, R"("hook_event_name":"PostToolUse","prompt_id":"p1",)" + payload(0));
  }
  pipeThrough(TAVIX_CAPTURE_BIN, root, setup, static_cast<size_t>(id));
  return root;
}

// One side of a comparison: a program and the input piped into it.
struct Side {
  std::string program;
  std::string input;
};

// Runs both sides alternately, each on a fresh folder, and reports µs per
// event for each side (the program's CPU time, and wall time) and the ratio
// measured / baseline. Argument 0: the folders on disk (/tmp); 1: in memory
// (/dev/shm), which leaves out the file system's journal and shows the
// programs' own cost.
void compare(benchmark::State& state, const char* name, double goal, const Side& measured, const Side& baseline) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string parent = state.range(0) == 0 ? "/tmp" : "/dev/shm";
  Cost measuredCost, baselineCost;
  int runs = 0;
  auto once = [&parent](const Side& side, Cost& total) {
    const std::string root = makeFolder(parent);
    Cost cost = pipeThrough(side.program, root, side.input, kEvents);
    std::filesystem::remove_all(std::filesystem::path(root).parent_path());
    total.wall += cost.wall;
    total.cpu += cost.cpu;
  };
  for (auto _ : state) {
    if (runs % 2 == 0) {
      once(baseline, baselineCost);
      once(measured, measuredCost);
    } else {
      once(measured, measuredCost);
      once(baseline, baselineCost);
    }
    ++runs;
  }
  const double perEvent = 1e6 / runs / kEvents;
  const double measuredCpu = measuredCost.cpu * perEvent, baselineCpu = baselineCost.cpu * perEvent;
  const double measuredWall = measuredCost.wall * perEvent, baselineWall = baselineCost.wall * perEvent;
  state.counters["measured_cpu_us"] = measuredCpu;
  state.counters["baseline_cpu_us"] = baselineCpu;
  state.counters["cpu_ratio"] = measuredCpu / baselineCpu;
  state.counters["wall_ratio"] = measuredWall / baselineWall;
  state.counters["request_bytes"] = static_cast<double>(measured.input.size()) / kEvents;
  std::printf("%s (%s): CPU %.2f against %.2f us/event, ratio %.3f; wall %.2f against %.2f us/event, ratio %.3f "
              "(goal <= %.2f)\n",
              name, parent.c_str(), measuredCpu, baselineCpu, measuredCpu / baselineCpu, measuredWall, baselineWall,
              measuredWall / baselineWall, goal);
}

// The four streams. "UserPromptSubmit" is five bytes longer than
// "PostToolUse": the tool event carries five more bytes of payload so that
// both requests are the same size; "prompt_id":"p1" and "agent_id":"sub-1"
// have the same length.
// kEvents requests with these fields; with `newConversations`, each in a
// conversation of its own, otherwise all in "conversation-0".
std::string stream(const std::string& fields, bool newConversations) {
  std::string input;
  for (int n = 0; n < kEvents; ++n) {
    input += request(n + 1, newConversations ? "new-" + std::to_string(n) : "conversation-0", fields);
  }
  return input;
}
std::string prompts() {
  return stream(R"("hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"Fix the build",)" + payload(0), false);
}
std::string toolEvents() {
  return stream(R"("hook_event_name":"PostToolUse","prompt_id":"p1","prompt":"Fix the build",)" + payload(5), false);
}
std::string asks() { return stream(R"("hook_event_name":"PostToolUse","prompt_id":"p1",)" + payload(0), true); }
std::string subagentEvents() {
  return stream(R"("hook_event_name":"PostToolUse","agent_id":"sub-1",)" + payload(0), true);
}

const std::string kReceiver = TAVIX_CAPTURE_BIN;

void BM_Retention(benchmark::State& state) {
  const std::string input = prompts();
  compare(state, "retention", 1.3, {kReceiver, input}, {tavix::bench::besideThisProgram("baseline_recording"), input});
}
BENCHMARK(BM_Retention)->Arg(0)->Arg(1)->Iterations(8)->Unit(benchmark::kSecond);

void BM_Ask(benchmark::State& state) {
  const std::string input = asks();
  compare(state, "ask", 1.3, {kReceiver, input}, {tavix::bench::besideThisProgram("baseline_recording"), input});
}
BENCHMARK(BM_Ask)->Arg(0)->Arg(1)->Iterations(8)->Unit(benchmark::kSecond);

void BM_PromptVersusTool(benchmark::State& state) {
  compare(state, "prompt_vs_tool", 1.5, {kReceiver, prompts()}, {kReceiver, toolEvents()});
}
BENCHMARK(BM_PromptVersusTool)->Arg(0)->Arg(1)->Iterations(8)->Unit(benchmark::kSecond);

void BM_AskVersusNoAsk(benchmark::State& state) {
  compare(state, "ask_vs_no_ask", 1.2, {kReceiver, asks()}, {kReceiver, subagentEvents()});
}
BENCHMARK(BM_AskVersusNoAsk)->Arg(0)->Arg(1)->Iterations(8)->Unit(benchmark::kSecond);

}  // namespace
