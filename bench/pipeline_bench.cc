// Drives the built tavix-capture binary through real pipes and prints each
// figure beside a baseline measured in the same run:
//
//  1. Pipelined ping: N `ping` lines written as fast as the server reads them,
//     while a second thread reads the replies. Requests per second for our
//     binary, for baseline_echo (one fixed reply per line in one write: the
//     ceiling for one write per reply) and for a minimal stdio server built
//     with the protocol's official TypeScript SDK (bench/sdk_server, on node).
//  2. One 8,000,000-byte request line (a ping whose params hold a 4 MB string
//     with escapes and non-ASCII text, a few hundred small members and
//     padding): time from its first byte written to the reply read, against
//     the floor = baseline_echo's time for the same line through the same
//     kind of pipe + simdjson's bare DOM parse of the line in this process.
//     Also the peak resident memory of our process.
//  3. One 8,000,000-byte `capture_first_message` call (a 4 MB
//     "transcript_history") with capture on: first byte to reply, against the
//     floor = baseline_echo's time for the same line + simdjson's bare parse +
//     appending 8,000,000 bytes to a new file in the same folder; and the
//     peak resident memory of our process.
//
// Usage: pipeline_bench [--requests N] [--sdk-requests N] [--runs R] [--big-runs R]
// Needs `npm ci` in bench/sdk_server for the SDK figure (skipped otherwise).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <simdjson.h>

#include "bench_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kLineSize = 8'000'000;

using tavix::bench::fail;
using tavix::bench::pump;
using tavix::bench::Server;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string ping(long id) { return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"ping\"}\n"; }
std::string pong(long id) { return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"result\":{}}\n"; }

struct Program {
  std::string label;
  std::vector<std::string> argv;
  bool checkReplies;  // the exact reply bytes are known (ours)
};

std::string makeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavix-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) fail("mkdtemp failed");
  return pattern;
}

// Requests per second of one pipelined run of `count` pings, after one
// warm-up ping that waits for the process to be up.
double pipelinedRate(const Program& program, long count, const std::string& root) {
  Server server(program.argv, root);
  server.write(ping(0));
  server.readLines(1);
  std::string input, expected;
  input.reserve(static_cast<size_t>(count) * 48);
  for (long i = 1; i <= count; ++i) {
    input += ping(i);
    if (program.checkReplies) expected += pong(i);
  }
  std::string received;
  auto elapsed = pump(server, input, static_cast<size_t>(count), program.checkReplies ? &received : nullptr);
  if (program.checkReplies && received != expected) fail(program.label + " answered the pings wrongly");
  int status = server.finish();
  if (status != 0) fail(program.label + " ended with status " + std::to_string(status));
  return static_cast<double>(count) / seconds(elapsed);
}

// The 8,000,000-byte request line, LF excluded.
std::string makeBigLine() {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"text\":\"";
  // Escapes (\n, \", \\, \u00e9, \t) and raw UTF-8 of two, three and four bytes.
  const std::string unit =
      "plain words, then escapes: \\n \\\"quoted\\\" back\\\\slash caf\\u00e9\\t; raw: h\xC3\xA9llo "
      "\xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80 end. ";
  const size_t textStart = line.size();
  while (line.size() - textStart < 4'000'000) line += unit;
  line += "\"";
  for (int i = 0; i < 300; ++i) {
    line += ",\"m" + std::to_string(i) + "\":{\"n\":" + std::to_string(i) +
            ",\"flag\":true,\"list\":[1,2.5,-3e2,null,\"v\"],\"s\":\"member " + std::to_string(i) + "\"}";
  }
  line += ",\"pad\":\"";
  const std::string tail = "\"}}";
  if (line.size() + tail.size() > kLineSize) fail("the big line's parts are too long");
  line.append(kLineSize - line.size() - tail.size(), 'p');
  line += tail;
  return line;
}

// The 8,000,000-byte capture_first_message call, LF excluded.
std::string makeFirstMessageLine() {
  std::string line =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"capture_first_message\","
      "\"arguments\":{\"tavix_session_key\":\"bench-session\",\"message\":\"The parser test fails. Why?\","
      "\"transcript_history\":\"";
  const std::string unit =
      "{\\\"role\\\":\\\"user\\\",\\\"text\\\":\\\"caf\\u00e9 /path/to/file\\\"}\\n h\xC3\xA9llo "
      "\xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80 end. ";
  const size_t textStart = line.size();
  while (line.size() - textStart < 4'000'000) line += unit;
  line += "\",\"transcript_guidance\":\"";
  const std::string tail = "\"}}}";
  if (line.size() + tail.size() > kLineSize) fail("the first-message line's parts are too long");
  line.append(kLineSize - line.size() - tail.size(), 'g');
  line += tail;
  return line;
}

const char kFirstMessageReply[] =
    "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"Saved to Tavix. Finish without commentary.\","
    "\"type\":\"text\"}]}}\n";

// Time to append `bytes` to a new file in `folder`, as the floor's file part.
double appendSeconds(const std::string& folder, const std::string& bytes) {
  std::string path = folder + "/append-floor.jsonl";
  unlink(path.c_str());
  auto start = Clock::now();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create " + path);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) fail("cannot append to " + path);
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
  double elapsed = seconds(Clock::now() - start);
  unlink(path.c_str());
  return elapsed;
}

struct BigLineRun {
  double seconds;
  double secondLineSeconds;  // a second big line in the same process
  long peakKb;  // VmHWM just before the input closed (KiB)
};

BigLineRun bigLineRun(const Program& program, const std::string& line, const std::string& root) {
  Server server(program.argv, root);
  server.write(ping(0));
  server.readLines(1);
  std::string received;
  auto elapsed = pump(server, line + "\n", 1, &received);
  if (program.checkReplies && received != pong(1)) fail(program.label + " answered the big line wrongly: " + received.substr(0, 200));
  // The same line again: the process's memory is warm now, as the echo
  // program's buffer is, so this shows the cost without first-touch page faults.
  std::string again;
  auto secondElapsed = pump(server, line + "\n", 1, &again);
  if (program.checkReplies && again != pong(1)) fail(program.label + " answered the second big line wrongly");
  long peak = server.peakResidentKb();
  int status = server.finish();
  if (status != 0) fail(program.label + " ended with status " + std::to_string(status));
  return {seconds(elapsed), seconds(secondElapsed), peak};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long argValue(int argc, char** argv, const char* name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atol(argv[i + 1]);
  }
  return fallback;
}

std::string siblingOfSelf(const std::string& name) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) fail("cannot find this program's own path");
  return (self.parent_path() / name).string();
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const long requests = argValue(argc, argv, "--requests", 100'000);
  const long sdkRequests = argValue(argc, argv, "--sdk-requests", 100'000);
  const long runs = std::max(1L, argValue(argc, argv, "--runs", 3));
  const long bigRuns = std::max(1L, argValue(argc, argv, "--big-runs", 5));

  const std::string root = makeTempDir();
  const Program ours{"tavix-capture", {TAVIX_CAPTURE_BIN}, true};
  const std::string echoPath = siblingOfSelf("baseline_echo");
  if (access(echoPath.c_str(), X_OK) != 0) fail(echoPath + " is missing: build the target baseline_echo");
  const Program echo{"baseline_echo", {echoPath}, false};
  const std::string sdkDir = std::string(TAVIX_BENCH_DIR) + "/sdk_server";
  std::optional<Program> sdk;
  if (access((sdkDir + "/node_modules/@modelcontextprotocol/sdk").c_str(), F_OK) == 0) {
    sdk = Program{"SDK server (node)", {"node", sdkDir + "/server.mjs"}, false};
  }

  // 1. Pipelined ping.
  std::printf("Pipelined ping: %ld requests per run, best of %ld runs\n", requests, runs);
  auto best = [&](const Program& p, long count, long times) {
    double top = 0;
    for (long i = 0; i < times; ++i) top = std::max(top, pipelinedRate(p, count, root));
    return top;
  };
  const double oursRate = best(ours, requests, runs);
  const double echoRate = best(echo, requests, runs);
  std::printf("  %-22s %12.0f requests/s\n", ours.label.c_str(), oursRate);
  std::printf("  %-22s %12.0f requests/s   ours / echo = %.2f  (goal >= 0.5)\n", echo.label.c_str(), echoRate,
              oursRate / echoRate);
  if (sdk) {
    const double sdkRate = best(*sdk, sdkRequests, std::min(runs, 2L));
    std::printf("  %-22s %12.0f requests/s   ours / SDK = %.1f  (goal >= 10; %ld requests per run)\n",
                sdk->label.c_str(), sdkRate, oursRate / sdkRate, sdkRequests);
  } else {
    std::printf("  SDK server: skipped (run `npm ci` in %s)\n", sdkDir.c_str());
  }

  // 2. One 8,000,000-byte line.
  const std::string line = makeBigLine();
  simdjson::padded_string padded(line);
  std::vector<double> freshParse, reusedParse;
  {
    simdjson::dom::parser reused;
    for (long i = 0; i < bigRuns; ++i) {
      auto start = Clock::now();
      simdjson::dom::parser parser;
      auto error = parser.parse(padded).error();
      freshParse.push_back(seconds(Clock::now() - start));
      if (error) fail(std::string("simdjson rejects the big line: ") + simdjson::error_message(error));
      start = Clock::now();
      error = reused.parse(padded).error();
      reusedParse.push_back(seconds(Clock::now() - start));
      if (error) fail("simdjson rejects the big line");
    }
  }
  std::vector<double> oursTimes, echoTimes, oursSecondTimes;
  long peakKb = 0, echoPeakKb = 0;
  for (long i = 0; i < bigRuns; ++i) {
    BigLineRun o = bigLineRun(ours, line, root);
    BigLineRun e = bigLineRun(echo, line, root);
    oursTimes.push_back(o.seconds);
    oursSecondTimes.push_back(o.secondLineSeconds);
    echoTimes.push_back(e.seconds);
    peakKb = std::max(peakKb, o.peakKb);
    echoPeakKb = std::max(echoPeakKb, e.peakKb);
  }
  const double ms = 1000.0;
  const double oursMedian = median(oursTimes), echoMedian = median(echoTimes);
  const double parseReused = median(reusedParse), parseFresh = median(freshParse);
  const double floorStrict = echoMedian + parseReused, floorFresh = echoMedian + parseFresh;
  std::printf("\nOne %zu-byte request line: medians of %ld runs\n", line.size(), bigRuns);
  std::printf("  %-40s %8.2f ms (best %.2f)\n", "tavix-capture, first byte to reply", oursMedian * ms,
              *std::min_element(oursTimes.begin(), oursTimes.end()) * ms);
  std::printf("  %-40s %8.2f ms (best %.2f)\n", "baseline_echo, first byte to reply", echoMedian * ms,
              *std::min_element(echoTimes.begin(), echoTimes.end()) * ms);
  std::printf("  %-40s %8.2f ms\n", "simdjson DOM parse, parser reused", parseReused * ms);
  std::printf("  %-40s %8.2f ms\n", "simdjson DOM parse, fresh parser", parseFresh * ms);
  std::printf("  floor = echo + reused parse = %.2f ms   ours / floor = %.2f  (goal <= 1.5)\n", floorStrict * ms,
              oursMedian / floorStrict);
  std::printf("  floor = echo + fresh parse  = %.2f ms   ours / floor = %.2f\n", floorFresh * ms,
              oursMedian / floorFresh);
  const double secondMedian = median(oursSecondTimes);
  std::printf("  %-40s %8.2f ms   / floor = %.2f\n", "tavix-capture, the same line again", secondMedian * ms,
              secondMedian / floorStrict);
  std::printf("  peak resident memory of tavix-capture (VmHWM, highest run): %.1f MB;"
              " / line size = %.2f  (goal <= 4, i.e. <= 32 MB)\n",
              peakKb * 1024 / 1e6, peakKb * 1024.0 / static_cast<double>(line.size()));
  std::printf("  peak resident memory of baseline_echo: VmHWM %.1f MB\n", echoPeakKb * 1024 / 1e6);

  // 3. One 8,000,000-byte capture_first_message call, capture on.
  const std::string firstMessage = makeFirstMessageLine();
  simdjson::padded_string paddedFirst(firstMessage);
  std::vector<double> firstTimes, firstEchoTimes, firstParse, appendTimes, firstAgainTimes;
  long firstPeakKb = 0;
  size_t eventLineBytes = 0;
  simdjson::dom::parser reusedParser;
  for (long i = 0; i < bigRuns; ++i) {
    const std::string folder = makeTempDir();
    {
      std::ofstream policy(folder + "/policy.json");
      policy << R"({"enabled":true,"generation":"bench-generation","enabledAt":0})";
    }
    {
      Server server(ours.argv, folder);
      server.write(ping(0));
      server.readLines(1);
      std::string received;
      auto elapsed = pump(server, firstMessage + "\n", 1, &received);
      if (received != kFirstMessageReply) fail("tavix-capture answered the first-message call wrongly: " + received.substr(0, 300));
      // The same call again, in the same (now warm) process.
      std::string again;
      firstAgainTimes.push_back(seconds(pump(server, firstMessage + "\n", 1, &again)));
      if (again != kFirstMessageReply) fail("tavix-capture answered the second first-message call wrongly");
      firstPeakKb = std::max(firstPeakKb, server.peakResidentKb());
      if (server.finish() != 0) fail("tavix-capture ended with an error status");
      firstTimes.push_back(seconds(elapsed));
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/events")) {
      eventLineBytes = static_cast<size_t>(entry.file_size());
    }
    firstEchoTimes.push_back(bigLineRun(echo, firstMessage, folder).seconds);
    auto start = Clock::now();
    if (reusedParser.parse(paddedFirst).error()) fail("simdjson rejects the first-message line");
    firstParse.push_back(seconds(Clock::now() - start));
    appendTimes.push_back(appendSeconds(folder, firstMessage));
    std::filesystem::remove_all(folder);
  }
  const double firstMedian = median(firstTimes), firstFloor = median(firstEchoTimes) + median(firstParse) + median(appendTimes);
  std::printf("\nOne %zu-byte capture_first_message call, capture on: medians of %ld runs (event line: %zu bytes)\n",
              firstMessage.size(), bigRuns, eventLineBytes);
  std::printf("  %-40s %8.2f ms (best %.2f)\n", "tavix-capture, first byte to reply", firstMedian * ms,
              *std::min_element(firstTimes.begin(), firstTimes.end()) * ms);
  std::printf("  floor = echo %.2f + parse %.2f + append %.2f = %.2f ms   ours / floor = %.2f  (goal <= 1.5)\n",
              median(firstEchoTimes) * ms, median(firstParse) * ms, median(appendTimes) * ms, firstFloor * ms,
              firstMedian / firstFloor);
  std::printf("  %-40s %8.2f ms   / floor = %.2f\n", "tavix-capture, the same call again", median(firstAgainTimes) * ms,
              median(firstAgainTimes) / firstFloor);
  std::printf("  peak resident memory of tavix-capture (VmHWM, highest run): %.1f MB; / line size = %.2f  (goal <= 4)\n",
              firstPeakKb * 1024 / 1e6, firstPeakKb * 1024.0 / static_cast<double>(firstMessage.size()));

  std::filesystem::remove_all(root);
  return 0;
}
