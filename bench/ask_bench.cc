// What the first-message ask and retention cost, through the built binary.
//
// Every measured run pipes a stream of capture_event calls of about 2 KB into
// a fresh receiver whose capture folder (capture on) already holds 50
// conversations with event files and ask records, made by a receiver beforehand
// and not timed. The two sides of each comparison run alternately in the same
// benchmark. The counters give µs per event, as the receiver's CPU time (user
// and system) and as wall time, and the ratios:
//
//   prompt_vs_tool  UserPromptSubmit (runs retention over the 50 conversations)
//                   against PostToolUse of the same size, both in a conversation
//                   whose ask is settled, so neither writes an ask record.
//                   Goal: ratio <= 1.5.
//   ask_vs_no_ask   PostToolUse that asks (a new conversation whose prompt was
//                   missed: the ask record is made and the instruction built)
//                   against the same event from a subagent (the ask flow finds
//                   no record and stops). Goal: ratio <= 1.2.
//   ask_floor       the same two kinds of event as bare system calls, in this
//                   process, with fixed bytes and no JSON: what making the ask
//                   record alone costs against the system calls of an event
//                   that makes none (the floor under ask_vs_no_ask's ratio).
//
// Build the target ask_bench (with -DTAVIX_BENCH=ON) and run it.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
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

// Pipes the input into a receiver on the folder, drains its replies and
// answers what the receiver cost.
Cost pipeThrough(const std::string& root, const std::string& input, size_t expectedReplies) {
  const tavix::bench::PipeRun run = tavix::bench::pipeThrough(TAVIX_CAPTURE_BIN, root, input);
  if (!tavix::bench::exitedCleanly(run.status) ||
      static_cast<size_t>(std::count(run.replies.begin(), run.replies.end(), '\n')) != expectedReplies) {
    throw std::runtime_error("the receiver did not answer every request");
  }
  // Every reply must be a plain tool result, or the figures mean nothing.
  if (run.replies.find("\"error\"") != std::string::npos || run.replies.find("isError") != std::string::npos) {
    throw std::runtime_error("the receiver answered an error: " + run.replies.substr(0, 300));
  }
  return Cost{run.wall, run.cpu};
}

// A capture folder with 50 conversations, each with a seen prompt whose ask
// was made on its first tool event; answers the folder.
std::string makeFolder() {
  const std::string root = tavix::bench::makeCaptureFolder("/tmp/tavix-ask-bench-XXXXXX");
  std::string setup;
  int id = 0;
  for (int n = 0; n < kConversations; ++n) {
    const std::string session = "conversation-" + std::to_string(n);
    setup += request(++id, session, R"("hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"Fix the build")");
    setup += request(++id, session, R"("hook_event_name":"PostToolUse","prompt_id":"p1",)" + payload(0));
  }
  pipeThrough(root, setup, static_cast<size_t>(id));
  return root;
}

// Runs both streams alternately, each on a fresh folder, and reports µs per
// event for each side (the receiver's CPU time, and wall time) and the ratio
// measured / baseline.
void compare(benchmark::State& state, const char* name, double goal,
             const std::function<std::string()>& measured, const std::function<std::string()>& baseline) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string measuredInput = measured(), baselineInput = baseline();
  Cost measuredCost, baselineCost;
  int runs = 0;
  auto once = [](const std::string& input, Cost& total) {
    const std::string root = makeFolder();
    Cost cost = pipeThrough(root, input, kEvents);
    std::filesystem::remove_all(std::filesystem::path(root).parent_path());
    total.wall += cost.wall;
    total.cpu += cost.cpu;
  };
  for (auto _ : state) {
    if (runs % 2 == 0) {
      once(baselineInput, baselineCost);
      once(measuredInput, measuredCost);
    } else {
      once(measuredInput, measuredCost);
      once(baselineInput, baselineCost);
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
  state.counters["request_bytes"] = static_cast<double>(measuredInput.size()) / kEvents;
  std::printf("%s: CPU %.2f against %.2f us/event, ratio %.3f; wall %.2f against %.2f us/event, ratio %.3f "
              "(goal <= %.2f)\n",
              name, measuredCpu, baselineCpu, measuredCpu / baselineCpu, measuredWall, baselineWall,
              measuredWall / baselineWall, goal);
}

// "UserPromptSubmit" is five bytes longer than "PostToolUse": the tool event
// carries five more bytes of payload so that both requests are the same size.
void BM_PromptVersusTool(benchmark::State& state) {
  compare(
      state, "prompt_vs_tool", 1.5,
      [] {
        std::string input;
        for (int n = 0; n < kEvents; ++n) {
          input += request(n + 1, "conversation-0",
                           R"("hook_event_name":"UserPromptSubmit","prompt_id":"p1","prompt":"Fix the build",)" +
                               payload(0));
        }
        return input;
      },
      [] {
        std::string input;
        for (int n = 0; n < kEvents; ++n) {
          input += request(n + 1, "conversation-0",
                           R"("hook_event_name":"PostToolUse","prompt_id":"p1","prompt":"Fix the build",)" +
                               payload(5));
        }
        return input;
      });
}
BENCHMARK(BM_PromptVersusTool)->Iterations(8)->Unit(benchmark::kSecond);

// A new conversation per event on both sides; "prompt_id":"p1" and
// "agent_id":"sub-1" have the same length.
void BM_AskVersusNoAsk(benchmark::State& state) {
  compare(
      state, "ask_vs_no_ask", 1.2,
      [] {
        std::string input;
        for (int n = 0; n < kEvents; ++n) {
          input += request(n + 1, "new-" + std::to_string(n),
                           R"("hook_event_name":"PostToolUse","prompt_id":"p1",)" + payload(0));
        }
        return input;
      },
      [] {
        std::string input;
        for (int n = 0; n < kEvents; ++n) {
          input += request(n + 1, "new-" + std::to_string(n),
                           R"("hook_event_name":"PostToolUse","agent_id":"sub-1",)" + payload(0));
        }
        return input;
      });
}
BENCHMARK(BM_AskVersusNoAsk)->Iterations(8)->Unit(benchmark::kSecond);

// One new-conversation PostToolUse as the receiver's system calls, with fixed
// bytes: prepare, lock, policy, ask record (read, and made when `ask`), event
// file (made), connection rewrite, unlock.
void floorEvent(const std::string& root, int n, bool ask) {
  static const std::string line = std::string(2100, 'x') + "\n", record(81, 'r'), connection(91, 'c');
  auto readRecord = [](const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    char buffer[512];
    if (::read(fd, buffer, sizeof buffer) < 0) throw std::runtime_error("read " + path);
    ::close(fd);
  };
  auto writeAll = [](int fd, const std::string& bytes) {
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("write");
  };
  struct stat st;
  ::lstat(root.c_str(), &st);
  ::stat((root + "/turns").c_str(), &st);
  ::lstat((root + "/events").c_str(), &st);
  ::lstat((root + "/sessions").c_str(), &st);
  int lock = ::open((root + "/capture.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  ::flock(lock, LOCK_EX);
  readRecord(root + "/policy.json");
  const std::string stem = std::string(60, 'a') + std::to_string(n);
  const std::string askRecord = root + "/sessions/" + stem + ".json";
  readRecord(askRecord);
  if (ask) {
    int fd = ::open((root + "/sessions").c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    writeAll(fd, record);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, askRecord.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      throw std::runtime_error("linkat");
    }
    ::close(fd);
  }
  const std::string eventFile = root + "/events/" + stem + ".jsonl";
  ::lstat(eventFile.c_str(), &st);
  int fd = ::open(eventFile.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  writeAll(fd, line);
  ::close(fd);
  readRecord(root + "/connection.json");
  const std::string temporary = root + "/.connection.json.5F0E0D3C-2B1A-4C9D-8E7F-6A5B4C3D2E1F";
  fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  writeAll(fd, connection);
  ::close(fd);
  ::rename(temporary.c_str(), (root + "/connection.json").c_str());
  ::flock(lock, LOCK_UN);
  ::close(lock);
}

void BM_AskSystemCallFloor(benchmark::State& state) {
  double seconds[2] = {0, 0};  // without, with the ask record
  int runs = 0;
  for (auto _ : state) {
    for (int side : {runs % 2, 1 - runs % 2}) {
      const std::string root = makeFolder();
      auto start = std::chrono::steady_clock::now();
      for (int n = 0; n < kEvents; ++n) floorEvent(root, n, side == 1);
      seconds[side] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::filesystem::remove_all(std::filesystem::path(root).parent_path());
    }
    ++runs;
  }
  const double perEvent = 1e6 / runs / kEvents;
  state.counters["ask_us"] = seconds[1] * perEvent;
  state.counters["no_ask_us"] = seconds[0] * perEvent;
  state.counters["ratio"] = seconds[1] / seconds[0];
  std::printf("ask_floor: system calls alone, %.2f against %.2f us/event, ratio %.3f\n", seconds[1] * perEvent,
              seconds[0] * perEvent, seconds[1] / seconds[0]);
}
BENCHMARK(BM_AskSystemCallFloor)->Iterations(8)->Unit(benchmark::kSecond);



}  // namespace
