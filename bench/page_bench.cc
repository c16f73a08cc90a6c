// The page of a conversation, beside a baseline measured in the same run:
// reading the same event file line by line and parsing each line, the least
// any reader of the file does. Two sizes show that the cost grows with the
// file (bytes per second stay level) and the memory with the largest event
// (the page is handed on in pieces, never held).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ctl/captured_events.h"
#include "ctl/conversation_page.h"
#include "ctl/secret_scanner.h"
#include "json/json.h"

namespace {

// A folder of its own for the event files, removed at the end.
struct EventsFolder {
  std::string path = [] {
    char pattern[] = "/tmp/page_bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    return std::string(pattern);
  }();
  ~EventsFolder() { ::rmdir(path.c_str()); }
};

const std::string& eventsFolder() {
  static EventsFolder made;
  return made.path;
}

// A conversation of about `bytes` in the folder, named `name`: prompts, tool
// calls with outputs of a few lines to a few thousand, assistant text and
// ends of turns.
std::string makeConversation(const std::string& name, size_t bytes) {
  const std::string path = eventsFolder() + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
  return name;
}

// The two conversations, made on first use and removed at the end.
struct Conversations {
  std::string small = makeConversation(std::string(64, 'a') + ".jsonl", 16u << 20),
              large = makeConversation(std::string(64, 'b') + ".jsonl", 64u << 20);
  ~Conversations() {
    ::unlink((eventsFolder() + "/" + small).c_str());
    ::unlink((eventsFolder() + "/" + large).c_str());
  }
};

// The event file of the conversation of that size, as a listing finds it in
// the folder held.
tavix::CapturedEvents::Conversation conversation(const tavix::CapturedEvents::FolderReader& events, int megabytes) {
  static Conversations made;
  const std::string& name = megabytes == 16 ? made.small : made.large;
  return tavix::CapturedEvents::conversation(events, name, events.state(name).value());
}

// The page as "tavix-capturectl page" makes it: the quick read that finds
// the conversation's times, bookkeeping and likely secrets, then the page.
// The second argument says whether likely secrets are looked for and marked
// (1) or not (0); the page with them must keep at least 0.8 of the speed of
// the page without.
void BM_Page(benchmark::State& state) {
  auto events = tavix::CapturedEvents::FolderReader::openIfPresent(eventsFolder());
  const tavix::CapturedEvents::Conversation listed = conversation(events, static_cast<int>(state.range(0)));
  const bool secrets = state.range(1) != 0;
  tavix::ConversationPage::Options options;
  options.markSecrets = secrets;
  size_t bytes = 0, largestPiece = 0;
  for (auto _ : state) {
    bytes = 0;
    tavix::ConversationPage::Summary summary = tavix::ConversationPage::summarise(events, listed, secrets);
    tavix::ConversationPage::write(events, {{listed, "aaaaaaaa", "", std::move(summary)}}, options,
                                   [&](std::string_view piece) {
                                     bytes += piece.size();
                                     largestPiece = std::max(largestPiece, piece.size());
                                   });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (static_cast<int64_t>(state.range(0)) << 20));
  state.counters["page_bytes"] = static_cast<double>(bytes);
  state.counters["largest_piece"] = static_cast<double>(largestPiece);
}
BENCHMARK(BM_Page)->ArgsProduct({{16, 64}, {0, 1}})->ArgNames({"MiB", "secrets"})->Unit(benchmark::kMillisecond);

void BM_ReadAndParseBaseline(benchmark::State& state) {
  auto events = tavix::CapturedEvents::FolderReader::openIfPresent(eventsFolder());
  const tavix::CapturedEvents::Conversation listed = conversation(events, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    tavix::CapturedEvents::EventCursor cursor;
    cursor.readNew(events, listed, [](std::string_view line) { benchmark::DoNotOptimize(tavix::json::parse(line)); });
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (static_cast<int64_t>(state.range(0)) << 20));
}
BENCHMARK(BM_ReadAndParseBaseline)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// The secret scanner alone over every line of the same file, read before
// the clock starts: what finding likely secrets can add to the page at most,
// beside the page and the baseline above.
void BM_FindSecrets(benchmark::State& state) {
  auto events = tavix::CapturedEvents::FolderReader::openIfPresent(eventsFolder());
  const tavix::CapturedEvents::Conversation listed = conversation(events, static_cast<int>(state.range(0)));
  std::string text;
  tavix::CapturedEvents::EventCursor cursor;
  cursor.readNew(events, listed, [&](std::string_view line) {
    text += line;
    text += '\n';
  });
  std::vector<tavix::CaptureCtl::SecretMatch> found;
  size_t secrets = 0;
  for (auto _ : state) {
    secrets = 0;
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      found.clear();
      tavix::CaptureCtl::findSecrets(std::string_view(text).substr(start, end - start), found);
      secrets += found.size();
      start = end + 1;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["secrets"] = static_cast<double>(secrets);
}
BENCHMARK(BM_FindSecrets)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
