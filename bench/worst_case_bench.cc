// The cost of requests in the shapes that cost most, each at the largest size
// within the 8,000,000-byte line limit, against a plain-text request of the
// same byte size through the same binary in the same run.
//
// Every run is a fresh process on a fresh capture folder with capture on. It
// first files a short prompt for the conversation (so that a long prompt is
// compared with it by its request digest), then gets the one large line. For
// each shape the table shows the time from the large input's first byte to
// its reply (the best of the runs; the plain request's runs and the shape's
// take turns) beside the plain request's, their ratio (goal: at most 3), and
// the program's peak resident memory against the line (goal: at most 6
// times, 48 MB). The peak is the process's VmHWM, read while
// it still runs: wait4's ru_maxrss would also count this benchmark's own
// memory, which the child holds between its fork and its exec.
//
// Then the lock wait: a second receiver on the same folder files a small event
// of another conversation every 20 ms, first alone, then while the first
// handles the most expensive shape of the table. Goal: its slowest reply is at
// most 100 ms slower than its slowest reply alone.
//
// Usage: worst_case_bench [--program PATH] [--runs R] [--only SUBSTRING] [--cpu N]
// (--program measures another build of the receiver, for example an older
// one; --cpu runs every receiver on processor N, for machines whose
// processors are not equally fast.)

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kLineLimit = 8'000'000;

using tavix::bench::fail;

std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// One request line: `head`, then `unit` as many times as fit, then `tail`,
// padded with JSON white space to exactly `size` bytes when `pad` (a shape
// whose meaningful part is smaller than the limit is still a line that long).
struct Shape {
  const char* name;
  std::string head;
  std::string unit;
  std::string tail;
  size_t atMost = SIZE_MAX;  // the most units the shape is built with
};

std::string build(const Shape& shape, size_t size) {
  const size_t fixed = shape.head.size() + shape.tail.size();
  if (fixed > size) fail(std::string("shape too large: ") + shape.name);
  const size_t units = std::min((size - fixed) / std::max<size_t>(shape.unit.size(), 1), shape.atMost);
  std::string line = shape.head;
  line.reserve(size + 1);
  for (size_t i = 0; i < units; ++i) line += shape.unit;
  line += shape.tail;
  line.append(size - line.size(), ' ');
  return line;
}

const std::string kSession = "worst-case";

std::string eventHead(const std::string& event, const std::string& id, const std::string& promptId) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":"capture_event","arguments":{)" +
         R"("tavix_session_key":")" + kSession + R"(","hook_event_name":")" + event + R"(","session_id":"s","prompt_id":")" +
         promptId + R"(",)";
}

Shape prompt(const char* name, std::string head, std::string unit, std::string tail) {
  return Shape{name, eventHead("UserPromptSubmit", "2", "p2") + R"("prompt":")" + head, std::move(unit),
               tail + "\"}}}"};
}

Shape toolInput(const char* name, std::string head, std::string unit, std::string tail) {
  return Shape{name, eventHead("PostToolUse", "2", "p1") + R"("tool_name":"Bash","tool_input":)" + head,
               std::move(unit), tail + "}}}"};
}

// Distinct four-character keys: 64^4 of them.
std::string keys(size_t count, std::string_view value, std::string_view stem = "") {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += i ? ",\"" : "\"";
    out += stem;
    for (int d = 0; d < 4; ++d) out += alphabet[(i >> (6 * d)) & 63];
    out += "\":";
    out += value;
  }
  return out;
}

std::vector<Shape> shapes() {
  const std::string open = "<system-reminder>", close = "</system-reminder>";
  const std::string mark = "\u0301", france = "\U0001F1EB\U0001F1F7", zwj = "\U0001F469\u200D";
  // A review whose 22 texts are each one long character, as long as a text
  // may be (240,000 bytes).
  const std::string clusterText = "\"a" + repeat(mark, 119'999) + "\"";
  std::string clusterReview = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"submit_review","arguments":{"request":)" +
                              clusterText + R"(,"answer":)" + clusterText + R"(,"context":[)";
  for (int i = 0; i < 20; ++i) clusterReview += (i ? R"(,{"role":"user","text":)" : R"({"role":"user","text":)") + clusterText + "}";
  clusterReview += "]}}}";
  // 2,000 bytes: arrays nested 1,000 deep.
  const std::string deep = repeat("[", 1000) + repeat("]", 1000);
  // Members whose keys are all different, in one object (1,000,000 of them
  // as 9-byte members would not fit; the rest of the line is white space).
  std::string members = keys(880'000, "0");
  // "xy", "xxy", "xxxy", ...: 3,990 keys in 8,000,000 bytes.
  std::string stairs;
  for (size_t k = 1; stairs.size() + k + 6 < 7'999'900; ++k) stairs += (k > 1 ? ",\"" : "\"") + std::string(k, 'x') + "y\":0";

  return {
      prompt("reminder blocks, closed", "", open + "x" + close + " ", "hi"),
      prompt("reminder blocks, unclosed (closing tags off boundaries)", open, close + mark, ""),
      prompt("reminder blocks, nested openings", "", open + open + "x" + close, "hi"),
      prompt("white space followed by combining marks", "", " " + mark, ""),
      prompt("one grapheme cluster of millions of code points", "a", mark, ""),
      prompt("regional indicators", "", france, ""),
      prompt("long emoji joiner sequence", "", zwj, "\U0001F469"),
      prompt("every character an escape", "", "\\u0001", ""),
      prompt("escaped surrogate pairs", "", "\\ud83d\\ude00", ""),
      prompt("whitespace-separated one-letter words", "", "a ", "b"),
      Shape{"review texts of clusters (22 x 240,000 bytes)", clusterReview, "", ""},
      Shape{"review with far too many context entries",
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"submit_review","arguments":{"request":"q","answer":"a","context":[{"role":"user","text":"x"})",
            R"(,{"role":"user","text":"x"})", "]}}}"},
      Shape{"first-message text of clusters",
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"capture_first_message","arguments":{"tavix_session_key":")" +
                kSession + R"(","message":"a)",
            mark, "\"}}}"},
      toolInput("a million members", "{" + members, "", "}"),
      toolInput("one key repeated a million times", R"({"k":0)", R"(,"k":0)", "}"),
      toolInput("arrays nested 1,000 deep, repeated", "[" + deep, "," + deep, "]"),
      toolInput("millions of numbers", "[0", ",0", "]"),
      toolInput("millions of empty arrays", "[[]", ",[]", "]"),
      toolInput("millions of empty strings", R"(["")", R"(,"")", "]"),
      Shape{"object id with many members", R"({"jsonrpc":"2.0","method":"ping","id":{)" + members, "", "}}"},
      // Written back with sorted keys, keys that share their first 17 bytes
      // cannot be ordered by their beginnings.
      Shape{"object id, keys sharing a long beginning", R"({"jsonrpc":"2.0","method":"ping","id":{)" + keys(300'000, "0", "tool_input_field_"), "", "}}"},
      Shape{"object id, one key repeated a million times", R"({"jsonrpc":"2.0","method":"ping","id":{"k":0)", R"(,"k":0)", "}}"},
      // Keys that share a beginning of 200,000 bytes, and keys that each
      // begin the next: their order is found eight bytes at a time.
      Shape{"object id, keys sharing 200,000 bytes", R"({"jsonrpc":"2.0","method":"ping","id":{)" + keys(39, "0", std::string(200'000, 'x')), "", "}}"},
      Shape{"object id, each key beginning the next", R"({"jsonrpc":"2.0","method":"ping","id":{)" + stairs, "", "}}"},
      Shape{"ping whose params text is all escapes", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"text":")", R"(\n\"\u00e9)", R"("}})"},
  };
}

// The conversation's first prompt, filed before the large line.
std::string setupLine() {
  return eventHead("UserPromptSubmit", "1", "p1") + R"("prompt":"Fix the build"}}})" + "\n";
}

std::string plainLine(size_t size) {
  return build(prompt("plain", "", "a", ""), size);
}

struct Measured {
  double seconds = 1e9;  // best of the runs
  long peakKiB = 0;      // largest of the runs
};

// Starts the receiver on the capture folder with pipes for its standard
// input (in[1] is ours) and output (out[0] is ours).
// The processor the receivers run on, or -1 for any (--cpu).
int receiverCpu = -1;

pid_t startReceiver(const std::string& program, const std::string& root, int (&in)[2], int (&out)[2]) {
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    if (receiverCpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(receiverCpu, &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
    }
    dup2(in[0], 0);
    dup2(out[1], 1);
    setenv("TESSARY_CAPTURE_ROOT", root.c_str(), 1);
    const char* argv[] = {program.c_str(), nullptr};
    execv(program.c_str(), const_cast<char* const*>(argv));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  return pid;
}

// One run: the receiver gets the setup line and the large line, both
// replies are read, its peak memory is read, and then its input is closed.
Measured measureOnce(const std::string& program, const std::string& root, const std::string& input) {
  int in[2], out[2];
  const pid_t pid = startReceiver(program, root, in, out);
  const auto start = Clock::now();
  std::thread feeder([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = write(in[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  });
  int replies = 0;
  char buffer[1 << 16];
  while (replies < 2) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) fail("the receiver ended before its replies");
    replies += static_cast<int>(std::count(buffer, buffer + n, '\n'));
  }
  Measured m;
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  feeder.join();
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) m.peakKiB = std::atol(line.c_str() + 6);
  }
  close(in[1]);
  while (read(out[0], buffer, sizeof buffer) > 0) {
  }
  close(out[0]);
  int exit = 0;
  waitpid(pid, &exit, 0);
  if (!WIFEXITED(exit) || WEXITSTATUS(exit) != 0) fail("the receiver did not end cleanly");
  return m;
}

void runOnce(const std::string& program, const std::string& input, Measured& m) {
  const std::string root = tavix::bench::makeCaptureFolder("/tmp/tavix-worst-XXXXXX");
  const Measured once = measureOnce(program, root, input);
  std::filesystem::remove_all(std::filesystem::path(root).parent_path());
  m.seconds = std::min(m.seconds, once.seconds);
  m.peakKiB = std::max(m.peakKiB, once.peakKiB);
}

// The plain line's runs and the shape's, taken in turn, so that a change in
// the machine's load between them moves both sides alike.
std::pair<Measured, Measured> measure(const std::string& program, const std::string& shapeLine, int runs) {
  const std::string plain = setupLine() + plainLine(kLineLimit) + "\n";
  const std::string shape = setupLine() + shapeLine + "\n";
  std::pair<Measured, Measured> m;
  for (int r = 0; r < runs; ++r) {
    runOnce(program, plain, m.first);
    runOnce(program, shape, m.second);
  }
  return m;
}

// A receiver answering one small event at a time, with the time each reply took.
class SmallEvents {
 public:
  SmallEvents(const std::string& program, const std::string& root) {
    int in[2], out[2];
    pid_ = startReceiver(program, root, in, out);
    in_ = in[1];
    out_ = out[0];
  }
  ~SmallEvents() {
    close(in_);
    close(out_);
    int status;
    waitpid(pid_, &status, 0);
  }

  // Sends one small tool event of another conversation; answers the seconds
  // until its reply.
  double send(int id) {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                             R"(,"method":"tools/call","params":{"name":"capture_event","arguments":{"tavix_session_key":"other","hook_event_name":"PostToolUse","session_id":"o","prompt_id":"q","tool_name":"Read"}}})" +
                             "\n";
    const auto start = Clock::now();
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) fail("write");
    char c;
    for (;;) {
      ssize_t n = read(out_, &c, 1);
      if (n <= 0) fail("the second receiver ended");
      if (c == '\n') break;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// The slowest reply of small events sent every 20 ms while `during` runs (or
// for `count` events when there is nothing to run).
double slowestReply(SmallEvents& events, int& id, const std::function<void()>& during, int count) {
  std::atomic<bool> done{during == nullptr};
  std::thread other;
  if (during) other = std::thread([&] {
    during();
    done = true;
  });
  double slowest = 0;
  for (int sent = 0; during ? !done.load() : sent < count; ++sent) {
    const auto next = Clock::now() + std::chrono::milliseconds(20);
    slowest = std::max(slowest, events.send(++id));
    std::this_thread::sleep_until(next);
  }
  if (other.joinable()) other.join();
  return slowest;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string program = TAVIX_CAPTURE_BIN;
  int runs = 5;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--program") program = argv[i + 1];
    else if (option == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (option == "--only") only = argv[i + 1];
    else if (option == "--cpu") receiverCpu = std::atoi(argv[i + 1]);
    else fail("unknown option " + option);
  }

  std::printf("%-58s %9s %9s %7s %9s %7s %9s  %s\n", "shape (8,000,000-byte line)", "time ms", "plain ms", "ratio",
              "peak MB", "xline", "plain MB", "goals");
  const std::vector<Shape> table = shapes();
  double worstRatio = 0;
  size_t worst = 0;
  bool allMet = true;
  for (size_t i = 0; i < table.size(); ++i) {
    const Shape& shape = table[i];
    if (!only.empty() && std::string(shape.name).find(only) == std::string::npos) continue;
    const auto [plain, measured] = measure(program, build(shape, kLineLimit), runs);
    const double ratio = measured.seconds / plain.seconds;
    const double peakMB = static_cast<double>(measured.peakKiB) * 1024 / 1e6;
    const double times = peakMB * 1e6 / static_cast<double>(kLineLimit);
    const bool met = ratio <= 3 && times <= 6;
    allMet = allMet && met;
    std::printf("%-58s %9.1f %9.1f %7.2f %9.1f %7.2f %9.1f  %s\n", shape.name, measured.seconds * 1e3,
                plain.seconds * 1e3, ratio, peakMB, times, static_cast<double>(plain.peakKiB) * 1024 / 1e6,
                met ? "met" : "NOT MET");
    std::fflush(stdout);
    if (ratio > worstRatio) {
      worstRatio = ratio;
      worst = i;
    }
  }
  if (worstRatio == 0) return 0;

  // The lock wait, behind the most expensive shape of this run.
  const std::string root = tavix::bench::makeCaptureFolder("/tmp/tavix-worst-XXXXXX");
  {
    SmallEvents events(program, root);
    int id = 0;
    slowestReply(events, id, nullptr, 10);  // warm up
    const double alone = slowestReply(events, id, nullptr, 50);
    const double behind = slowestReply(
        events, id, [&] { tavix::bench::pipeThrough(program, root, [&] { return setupLine() + build(table[worst], kLineLimit) + "\n"; }); },
        0);
    const double longer = behind - alone;
    std::printf("\nlock wait behind \"%s\": slowest small event %.1f ms alone, %.1f ms meanwhile: %.1f ms longer "
                "(goal at most 100 ms): %s\n",
                table[worst].name, alone * 1e3, behind * 1e3, longer * 1e3, longer <= 0.1 ? "met" : "NOT MET");
  }
  std::filesystem::remove_all(std::filesystem::path(root).parent_path());
  (void)allMet;
  return 0;
}
