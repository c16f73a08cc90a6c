// What an 8,000,000-byte prompt and an 8,000,000-byte review cost the
// receiver in CPU work, counted, not timed, so that the figure holds on any
// machine and under any load: the instructions of a receiver that files the
// line, less those of one that files a plain tool event of the same size,
// over the instructions of one digest of the line's text. The lines are
// prompt_review_bench's (prompt_review_lines.h); each receiver files one
// small tool event first, as there.
//
//   instructions  callgrind's total of instructions executed (Ir), of the
//                 whole run: start-up and the small event are the same in
//                 both runs and drop out of the difference
//   one digest    SHA-256 over the text, by the implementation the receiver
//                 picks at run time, counted as the difference between this
//                 program hashing it twice and once
//
// valgrind does not offer the processor's SHA instructions to the programs it
// runs, so under valgrind both this program and the receiver pick the same
// path that uses none (the x86 vector path where the processor has one, else
// the portable code), as they would on a processor without them. Goal:
// (it - tool) / digest <= 1.5.
//
// Usage: prompt_review_counts_bench [--program PATH]
// Needs valgrind (Debian package valgrind); ends with an error when it is
// missing or a run fails. Takes a minute or two.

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
#include "digest/sha256.h"
#include "prompt_review_lines.h"

namespace {

using tavix::bench::fail;
const auto& readFile = tavix::bench::readWholeFile;

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file << bytes;
  if (!file) fail("could not write " + path);
}

// The instructions callgrind counted for argv, its input from the file `input`
// and TESSARY_CAPTURE_ROOT set to `root` when that is not empty.
double instructions(const std::string& work, std::vector<std::string> argv, const std::string& root,
                    const std::string& input, std::string* output = nullptr) {
  const std::string out = work + "/callgrind.out", log = work + "/callgrind.log";
  const std::string replies = work + "/replies", errors = work + "/errors";
  argv.insert(argv.begin(), {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--log-file=" + log});
  std::vector<std::string> variables;
  if (!root.empty()) variables.push_back("TESSARY_CAPTURE_ROOT=" + root);
  const int status = tavix::bench::runWithFiles(argv, variables, input, replies, errors);
  if (!tavix::bench::exitedCleanly(status)) {
    std::fprintf(stderr, "%s%s", readFile(log).c_str(), readFile(errors).c_str());
    fail(argv[4] + " failed under callgrind (status " + std::to_string(status) + ")");
  }
  if (output != nullptr) *output = readFile(replies);
  std::smatch match;
  const std::string counts = readFile(out);
  if (!std::regex_search(counts, match, std::regex(R"(\ntotals: (\d+))"))) fail("no instruction total in " + out);
  return std::stod(match[1].str());
}

// The instructions of the receiver filing one small tool event and then
// the line, in a fresh capture folder; checks that both were answered with a
// result.
double receiverInstructions(const std::string& program, const std::string& work, const tavix::bench::Line& line) {
  const std::string input = work + "/input.jsonl";
  writeFile(input, tavix::bench::toolEventRequest(1) + line.json + "\n");
  const std::string root = tavix::bench::makeCaptureFolder(work + "/run-XXXXXX");
  std::string replies;
  const double counted = instructions(work, {program}, root, input, &replies);
  std::filesystem::remove_all(std::filesystem::path(root).parent_path());
  if (std::count(replies.begin(), replies.end(), '\n') != 2 || replies.find(line.reply) == std::string::npos ||
      replies.find("\"error\"") != std::string::npos || replies.find("isError") != std::string::npos) {
    fail(program + " did not answer both calls with a result: " + replies.substr(0, 300));
  }
  return counted;
}

// The instructions of one digest of `text` by the implementation picked at run
// time: this program hashing it twice, less hashing it once.
double digestInstructions(const std::string& work, const std::string& text) {
  const std::string file = work + "/text";
  writeFile(file, text);
  const std::string self = "/proc/self/exe";
  const std::string me = std::filesystem::read_symlink(self).string();
  const double once = instructions(work, {me, "--hash", file, "1"}, "", "/dev/null");
  const double twice = instructions(work, {me, "--hash", file, "2"}, "", "/dev/null");
  return twice - once;
}

// The --hash mode: the digest of the file's bytes, `times` times, by the
// implementation the receiver would pick.
int hashMode(const char* path, int times) {
  const std::string text = readFile(path);
  tavix::SHA256Digest::Digest digest{};
  for (int i = 0; i < times; ++i) {
    const tavix::SHA256Digest::Digest next = tavix::SHA256Digest::hash(text);
    for (size_t k = 0; k < digest.size(); ++k) digest[k] ^= next[k];
  }
  std::printf("%s\n", tavix::SHA256Digest::hex(digest).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--hash") == 0) return hashMode(argv[2], std::atoi(argv[3]));
  ::signal(SIGPIPE, SIG_IGN);
  const std::string program = tavix::bench::programArgument(argc, argv, TAVIX_CAPTURE_BIN);

  const std::string& work = tavix::bench::workFolder("/tmp/tavix-prompt-review-counts-XXXXXX");
  const std::string version = tavix::bench::valgrindVersion(work);

  std::printf("An 8 MB prompt and review against a plain tool event of the same size, in instructions (callgrind "
              "Ir),\nover one digest of their text; %s, counted under %s",
              program.c_str(), version.c_str());
  std::fflush(stdout);
  const tavix::bench::Line lines[] = {tavix::bench::promptLine(), tavix::bench::reviewLine()};
  const char* names[] = {"prompt (UserPromptSubmit)", "review (submit_review)"};
  for (int which = 0; which < 2; ++which) {
    const tavix::bench::Line& line = lines[which];
    const double it = receiverInstructions(program, work, line);
    const double tool = receiverInstructions(program, work, tavix::bench::toolLine(line.json.size()));
    const double digest = digestInstructions(work, line.text);
    std::printf("\n%s: line %zu bytes, digested text %zu bytes\n", names[which], line.json.size(), line.text.size());
    std::printf("  receiver %.0f; tool event %.0f; one digest %.0f instructions\n", it, tool, digest);
    std::printf("    (it - tool) / digest = %.2f  (goal <= 1.5)\n", (it - tool) / digest);
    std::fflush(stdout);
  }
  return 0;
}
