// The CPU work and heap allocations of one steady-state event, counted, not
// timed: the receiver files 1,000 and then 3,000 capture_event PostToolUse
// calls of about 2 KB (capture on, one conversation), and the difference
// between the two runs, divided by 2,000, is the cost of one event once the
// program is running: start-up, the first event (which makes the
// conversation's files) and the end drop out.
//
//   instructions  callgrind's total of instructions executed (Ir)
//   allocations   calls of malloc, calloc, realloc and the aligned
//                 allocators, and anonymous mappings, counted by
//                 allocation_count.so preloaded into the receiver (valgrind's
//                 heap tools cannot run it: its operator new and delete are
//                 its own, and they see only one of the two)
//
// Both counts are exact; from run to run only the time stamps written with
// each event (whose printed length varies) move them, by a few instructions
// and a few hundredths of an allocation per event. The input comes from a
// file, so the reads do not depend on how fast a pipe is filled.
//
// Usage: event_counts_bench [--program PATH]
// (PATH: another build of the receiver; by default the one built beside this
// program.) Needs valgrind (Debian package valgrind); ends with an error when
// it is missing or a run fails.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

using tavix::bench::fail;
using tavix::bench::runWithFiles;
const auto& readFile = tavix::bench::readWholeFile;

constexpr int kShortRun = 1'000, kLongRun = 3'000;
constexpr double kInstructionGoal = 40'000, kAllocationGoal = 12;

// The number that `pattern`'s first group finds in `text`.
double countIn(const std::string& text, const std::regex& pattern, const std::string& what) {
  std::smatch match;
  if (!std::regex_search(text, match, pattern)) fail("no " + what);
  return std::stod(match[1].str());
}

struct Counts {
  double instructions = 0;
  double allocations = 0;
};

// Files `events` calls in a fresh capture folder under callgrind and again,
// in another, with the allocation counter preloaded; checks that every call
// was answered with a result, and answers the totals.
Counts count(const std::string& program, const std::string& work, int events) {
  const std::string input = work + "/input.jsonl", replies = work + "/replies", errors = work + "/errors";
  const std::string log = work + "/callgrind.log", out = work + "/callgrind.out", tally = work + "/allocations";
  std::ofstream(input) << tavix::bench::toolEventRequests(events);
  const std::string callgrind[] = {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--log-file=" + log};
  Counts counts;
  for (const bool underValgrind : {true, false}) {
    const std::string root = tavix::bench::makeCaptureFolder(work + "/run-XXXXXX");
    std::vector<std::string> argv, variables = {"TESSARY_CAPTURE_ROOT=" + root};
    if (underValgrind) {
      argv.assign(std::begin(callgrind), std::end(callgrind));
    } else {
      variables.push_back("LD_PRELOAD=" + tavix::bench::besideThisProgram("allocation_count.so"));
      variables.push_back("TAVIX_ALLOCATION_COUNT_FILE=" + tally);
    }
    argv.push_back(program);
    const std::string how = underValgrind ? " under callgrind" : " with the allocation counter";
    const int status = runWithFiles(argv, variables, input, replies, errors);
    if (!tavix::bench::exitedCleanly(status)) {
      std::fprintf(stderr, "%s%s", underValgrind ? readFile(log).c_str() : "", readFile(errors).c_str());
      fail(program + how + " failed (status " + std::to_string(status) + ")");
    }
    const std::string answers = readFile(replies);
    if (std::count(answers.begin(), answers.end(), '\n') != events || answers.find("\"error\"") != std::string::npos ||
        answers.find("\"isError\"") != std::string::npos) {
      fail(program + how + " did not answer every call with a result: " + answers.substr(0, 300));
    }
    if (underValgrind) {
      counts.instructions = countIn(readFile(out), std::regex(R"(\ntotals: (\d+))"), "instruction total in callgrind's output");
    } else {
      counts.allocations = countIn(readFile(tally), std::regex(R"(^(\d+)$)"), "allocation count");
    }
    std::filesystem::remove_all(std::filesystem::path(root).parent_path());
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string program = tavix::bench::programArgument(argc, argv, TAVIX_CAPTURE_BIN);
  const std::string counter = tavix::bench::besideThisProgram("allocation_count.so");
  if (::access(counter.c_str(), R_OK) != 0) fail(counter + " is missing: build the target allocation_count");

  // Always under /tmp: the counts depend a little on the length of the
  // capture folder's path, which is then always 50 bytes (about as long as
  // a real one in a home folder).
  const std::string& work = tavix::bench::workFolder("/tmp/tavix-event-counts-XXXXXX");
  const std::string version = tavix::bench::valgrindVersion(work);

  std::printf("Per steady-state event of %s: capture_event PostToolUse calls of about 2 KB,\n"
              "one conversation, capture folder /tmp/tavix-event-counts-XXXXXX/run-XXXXXX/Capture,\n"
              "(%d-call run - %d-call run) / %d; instructions counted under %s",
              program.c_str(), kLongRun, kShortRun, kLongRun - kShortRun, version.c_str());
  std::fflush(stdout);
  const Counts shortRun = count(program, work, kShortRun);
  const Counts longRun = count(program, work, kLongRun);

  const double events = kLongRun - kShortRun;
  const double instructions = (longRun.instructions - shortRun.instructions) / events;
  const double allocations = (longRun.allocations - shortRun.allocations) / events;
  std::printf("  instructions (callgrind Ir)  %9.0f per event   goal <= %.0f   (runs: %.0f and %.0f)\n", instructions,
              kInstructionGoal, shortRun.instructions, longRun.instructions);
  std::printf("  heap allocations             %9.2f per event   goal <= %.0f   (runs: %.0f and %.0f)\n", allocations,
              kAllocationGoal, shortRun.allocations, longRun.allocations);
  return 0;
}
