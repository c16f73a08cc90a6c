// What an 8,000,000-byte prompt and an 8,000,000-byte review cost the
// receiver, against a plain tool event of the same size plus the digest of
// their text, and the receiver's peak memory against the line's size.
//
//   prompt  a UserPromptSubmit capture_event call whose "prompt" is ordinary
//           text (words, line breaks, quotes, non-ASCII) filling the line:
//           the receiver cleans it and digests it. (It makes the
//           conversation's ask record without it: a request that long would
//           make a record too large to read back.)
//   review  a submit_review call whose 22 texts (request, answer and 20
//           context entries) are each one character as long as a text may
//           be: "a" and 119,999 combining acute accents (240,000 bytes; 22
//           characters in all), enough of the accents written as \u0301 for
//           the line to come within 4 bytes of 8,000,000. Its digest text
//           (the sorted JSON of its three members) is 5.3 MB.
//   tool    a PostToolUse capture_event call of the same size as the line it
//           is compared with, whose tool output is the prompt's text; it has
//           no prompt id, so no ask is made.
//
// Each line goes to a fresh receiver on a fresh capture folder (capture on),
// after one small tool event that has warmed up the store; its cost is the
// time from its first byte written to its reply read, and the receiver's CPU
// time meanwhile. The digest is the project's own CaptureDigest::string of
// the text, timed in this process: it uses the processor's SHA-256
// instructions where there are any, as the receiver does, so the portable
// code's time is shown beside it. Figures are medians over the runs; the four
// receivers of a run go in rotating order.
//
// Goals: a prompt or review costs at most the tool event plus 1.5 digests,
// that is (cost - tool) / digest <= 1.5; its peak resident memory (VmHWM,
// after the reply) is at most 4 times the line.
//
// Usage: prompt_review_bench [--runs R] [--program PATH]

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "prompt_review_lines.h"
#include "digest/capture_digest.h"
#include "digest/sha256.h"

namespace {

using tavix::bench::fail;

using tavix::bench::Line;
using tavix::bench::promptLine;
using tavix::bench::reviewLine;
using tavix::bench::toolLine;

struct Cost {
  double wall = 0;  // seconds, first byte written to reply read
  double cpu = 0;   // seconds of the receiver's CPU time meanwhile
  double peakBytes = 0;  // VmHWM after the reply
  double baseBytes = 0;  // VmHWM before the line, after the small event
};

// Sends one small tool event and then the line to a fresh receiver on a
// fresh capture folder; answers what the line cost. `check` is run on the
// capture folder before it is removed.
Cost measure(const std::string& program, const Line& line, const std::string& check = "") {
  const std::string root = tavix::bench::makeCaptureFolder(
      (std::filesystem::temp_directory_path() / "tavix-prompt-review-bench-XXXXXX").string());
  Cost cost;
  {
    tavix::bench::Server server({program}, root);
    server.write(tavix::bench::toolEventRequest(1));
    server.readLines(1);
    cost.baseBytes = static_cast<double>(server.peakResidentKb()) * 1024;
    std::string reply;
    const double cpu = server.cpuSeconds();
    cost.wall = std::chrono::duration<double>(tavix::bench::pump(server, line.json + "\n", 1, &reply)).count();
    cost.cpu = server.cpuSeconds() - cpu;
    cost.peakBytes = static_cast<double>(server.peakResidentKb()) * 1024;
    if (reply.find(line.reply) == std::string::npos || reply.find("isError") != std::string::npos) {
      fail(program + " answered wrongly: " + reply.substr(0, 300));
    }
    if (server.finish() != 0) fail(program + " ended with an error status");
  }
  if (!check.empty() && !std::filesystem::exists(root + "/" + check)) fail(check + " was not written");
  std::filesystem::remove_all(std::filesystem::path(root).parent_path());
  return cost;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The time of the receiver's digest of `text`, and of the portable code's.
std::pair<double, double> digestSeconds(const std::string& text) {
  auto start = std::chrono::steady_clock::now();
  const std::string digest = tavix::CaptureDigest::string(text);
  const auto fast = std::chrono::steady_clock::now() - start;
  start = std::chrono::steady_clock::now();
  const auto portable = tavix::SHA256Digest::hashPortable(text);
  const auto slow = std::chrono::steady_clock::now() - start;
  if (digest.size() != 64 || portable != tavix::SHA256Digest::hash(text)) fail("the digests differ");
  return {std::chrono::duration<double>(fast).count(), std::chrono::duration<double>(slow).count()};
}

const char* implementationName() {
  switch (tavix::SHA256Digest::fastestImplementation()) {
    case tavix::SHA256Digest::Implementation::portable: return "the portable code";
    case tavix::SHA256Digest::Implementation::shaExtensions: return "the x86 SHA extensions";
    case tavix::SHA256Digest::Implementation::avx2: return "the AVX2 and BMI2 code";
    case tavix::SHA256Digest::Implementation::ssse3: return "the SSSE3 code";
    case tavix::SHA256Digest::Implementation::armv8: return "the ARMv8 SHA-256 instructions";
  }
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string program = TAVIX_CAPTURE_BIN;
  int runs = 9;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc) {
      program = argv[++i];
    } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      fail(std::string("unknown argument ") + argv[i] + "; usage: prompt_review_bench [--runs R] [--program PATH]");
    }
  }

  const Line lines[] = {promptLine(), reviewLine()};
  const Line tools[] = {toolLine(lines[0].json.size()), toolLine(lines[1].json.size())};
  // A review is filed under "chat:" and its digest: the event file's name
  // shows that the text digested here is the receiver's.
  const std::string reviewFile =
      "events/" + tavix::CaptureDigest::string("chat:" + tavix::CaptureDigest::string(lines[1].text)) + ".jsonl";

  // [0: prompt, 1: review][0: the line, 1: its tool event]
  std::vector<double> wall[2][2], cpu[2][2], peak[2][2], base, digest[2], portable[2];
  for (int run = 0; run < runs; ++run) {
    for (int k = 0; k < 4; ++k) {
      const int slot = (k + run) % 4, which = slot / 2, side = slot % 2;
      const Cost cost = measure(program, side == 0 ? lines[which] : tools[which], which == 1 && side == 0 ? reviewFile : "");
      wall[which][side].push_back(cost.wall);
      cpu[which][side].push_back(cost.cpu);
      peak[which][side].push_back(cost.peakBytes);
      base.push_back(cost.baseBytes);
    }
    for (int which = 0; which < 2; ++which) {
      const auto [fast, slow] = digestSeconds(lines[which].text);
      digest[which].push_back(fast);
      portable[which].push_back(slow);
    }
  }

  const char* names[] = {"prompt (UserPromptSubmit)", "review (submit_review)"};
  std::printf("An 8 MB prompt and review against a plain tool event of the same size plus 1.5 digests of their "
              "text;\nmedians of %d runs, each in a fresh receiver; the digest runs %s\n",
              runs, implementationName());
  for (int which = 0; which < 2; ++which) {
    const Line& line = lines[which];
    const double ms = 1000, d = median(digest[which]);
    const double w = median(wall[which][0]), wt = median(wall[which][1]);
    const double c = median(cpu[which][0]), ct = median(cpu[which][1]);
    const double p = *std::max_element(peak[which][0].begin(), peak[which][0].end());
    const double pt = *std::max_element(peak[which][1].begin(), peak[which][1].end());
    std::printf("\n%s: line %zu bytes, digested text %zu bytes\n", names[which], line.json.size(), line.text.size());
    std::printf("  first byte to reply  %8.1f ms; tool event %7.1f ms; digest %6.1f ms (portable code %.1f ms)\n",
                w * ms, wt * ms, d * ms, median(portable[which]) * ms);
    std::printf("    (it - tool) / digest = %.2f  (goal <= 1.5); it / (tool + 1.5 digest) = %.2f\n", (w - wt) / d,
                w / (wt + 1.5 * d));
    std::printf("  receiver CPU time    %8.1f ms; tool event %7.1f ms\n", c * ms, ct * ms);
    std::printf("    (it - tool) / digest = %.2f  (goal <= 1.5)\n", (c - ct) / d);
    std::printf("  peak resident memory (VmHWM, highest run) %.1f MB = %.2f x the line  (goal <= 4); "
                "tool event %.1f MB = %.2f x\n",
                p / 1e6, p / static_cast<double>(line.json.size()), pt / 1e6,
                pt / static_cast<double>(tools[which].json.size()));
  }
  std::printf("\n(Before its line, after the small event, a receiver's peak was at most %.1f MB.)\n",
              *std::max_element(base.begin(), base.end()) / 1e6);
  return 0;
}
