// The page of a conversation, beside a baseline measured in the same run:
// reading the same event file line by line and parsing each line, the least
// any reader of the file does. Two sizes show that the cost grows with the
// file (bytes per second stay level) and the memory with the largest event
// (the page is handed on in pieces, never held).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ctl/captured_events.h"
#include "ctl/conversation_page.h"
#include "json/json.h"

namespace {

// A conversation of about `bytes`: prompts, tool calls with outputs of a few
// lines to a few thousand, assistant text and ends of turns.
std::string makeConversation(size_t bytes) {
  char pattern[] = "/tmp/page_bench.XXXXXX";
  int fd = ::mkstemp(pattern);
  if (fd < 0) std::abort();
  std::string lines;
  size_t written = 0;
  for (int n = 0; written < bytes; ++n) {
    std::string line = R"({"at":787000000.5,"generation":"g","tool":"capture_event","arguments":{"tavix_session_key":"s","cwd":"/home/me",)";
    std::string output;
    switch (n % 5) {
      case 0: line += R"("hook_event_name":"UserPromptSubmit","prompt":"Why does the <parser> fail on \"a & b\"? )" + std::string(400, 'p') + "\"}}"; break;
      case 1:
      case 2:
        for (int i = 0; i < (n % 7 == 1 ? 2000 : 40); ++i) output += "test_case_" + std::to_string(i) + ": passed <ok> & fine\\n";
        line += R"("hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":"{\"command\":\"make test\"}","tool_response":")" + output + "\"}}";
        break;
      case 3: line += R"("hook_event_name":"MessageDisplay","delta":")" + std::string(1500, 'a') + "\"}}"; break;
      default: line += R"("hook_event_name":"Stop","last_assistant_message":"Done."}})"; break;
    }
    line += '\n';
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    written += line.size();
  }
  ::close(fd);
  return pattern;
}

// The two conversations, made on first use and removed at the end.
struct Conversations {
  std::string small = makeConversation(16u << 20), large = makeConversation(64u << 20);
  ~Conversations() {
    ::unlink(small.c_str());
    ::unlink(large.c_str());
  }
};

const std::string& conversation(int megabytes) {
  static Conversations made;
  return megabytes == 16 ? made.small : made.large;
}

void BM_Page(benchmark::State& state) {
  const std::string& path = conversation(static_cast<int>(state.range(0)));
  size_t bytes = 0, largestPiece = 0;
  for (auto _ : state) {
    bytes = 0;
    tavix::ConversationPage::write({{std::string(64, 'a'), path, "aaaaaaaa", ""}}, {}, [&](std::string_view piece) {
      bytes += piece.size();
      largestPiece = std::max(largestPiece, piece.size());
    });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (static_cast<int64_t>(state.range(0)) << 20));
  state.counters["page_bytes"] = static_cast<double>(bytes);
  state.counters["largest_piece"] = static_cast<double>(largestPiece);
}
BENCHMARK(BM_Page)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_ReadAndParseBaseline(benchmark::State& state) {
  const std::string& path = conversation(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    tavix::CapturedEvents::LineReader reader(path, tavix::CapturedEvents::openIfPresent(path));
    reader.readNew([](std::string_view line) { benchmark::DoNotOptimize(tavix::json::parse(line)); });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (static_cast<int64_t>(state.range(0)) << 20));
}
BENCHMARK(BM_ReadAndParseBaseline)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
