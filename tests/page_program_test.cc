// tavix-capturectl page against event files that a hostile tool output or a
// busy writer makes: the real binary on a real capture folder, its page read
// from a real pipe. The page stays about as large as its texts and its memory
// about as large as one event, whatever the text looks like and however the
// file grows while it is read.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "digest/capture_digest.h"
#include "sanitized_build.h"
#include "temp_dir.h"


namespace tavix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kMiB = size_t{1} << 20;

ChildOptions ctlOptions(const std::string& root, const std::vector<std::string>& arguments) {
  ChildOptions options;
  options.argv = {TAVIX_CAPTURECTL_BIN};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.setEnv["TESSARY_CAPTURE_ROOT"] = root;
  options.setEnv["TZ"] = "UTC";
  return options;
}

// A capture folder made by "enable", with the event file of one conversation.
struct Folder {
  TempDir dir;
  std::string root = dir / "Capture";
  std::string events;
  Folder() {
    EXPECT_EQ(runProgram(ctlOptions(root, {"enable"}), "", 30s).status, 0);
    events = root + "/events/" + CaptureDigest::string("page-bounds") + ".jsonl";
  }
  void append(const std::string& bytes) const {
    std::ofstream out(events, std::ios::binary | std::ios::app);
    out << bytes;
  }
};

std::string event(const std::string& hook, const std::string& fields) {
  return R"({"at":819200000.5,"generation":"g","tool":"capture_event","arguments":{"hook_event_name":")" + hook +
         R"(","tavix_session_key":"page-bounds")" + fields + "}}\n";
}

// The most memory any child of this test has held (its largest resident set),
// in bytes: each test runs in a process of its own, whose children are the
// programs it ran.
size_t largestChild() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

// A tool output that happens to be JSON (a data file printed with cat) is a
// text like any other: the page shows a bounded number of its elements and
// counts the rest, and holds about one event in memory.
TEST(PageBounds, ATextThatIsJSONIsCutLikeAnyText) {
  Folder folder;
  std::string elements = "[0";
  while (elements.size() < 2 * kMiB) elements += ",0";
  elements += "]";
  folder.append(event("UserPromptSubmit", R"(,"prompt":"show the data")"));
  for (int i = 0; i < 3; ++i) {
    folder.append(event("PostToolUse", R"(,"tool_name":"Bash","tool_input":{"command":"cat data.json"},"tool_response":")" +
                                           elements + R"(")"));
  }
  RunResult result = runProgram(ctlOptions(folder.root, {"page"}), "", 60s);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LT(result.out.size(), 1 * kMiB) << "the page of three 2 MB outputs";
  EXPECT_NE(result.out.find(" more elements not shown"), std::string::npos);
  EXPECT_NE(result.out.find("4 events."), std::string::npos);
#ifndef TAVIX_SANITIZED_BUILD
  EXPECT_LT(largestChild(), 64 * kMiB);
#endif
}

// A long conversation of ordinary events (prompts, tool calls with outputs
// large and small, Markdown, ends of turns) is read one event at a time: 50 MB
// of it is paged within 64 MB of memory.
TEST(PageBounds, ALongConversationIsPagedInTheMemoryOfAnEvent) {
  Folder folder;
  std::string lines;
  const std::string big(400000, 'o');
  for (int n = 0; lines.size() < 50 * kMiB; ++n) {
    lines += event("UserPromptSubmit", R"(,"prompt":"Why does **it** fail? )" + std::to_string(n) + R"(")");
    lines += event("PostToolUse", R"(,"tool_name":"Bash","tool_input":"{"command":"make"}","tool_response":")" +
                                      (n % 10 == 0 ? big : std::string(2000, 'k')) + R"(","tool_use_id":"t)" +
                                      std::to_string(n) + R"(")");
    lines += event("MessageDisplay", R"(,"delta":"- one
- `two`

| a | b |
|---|---|
| 1 | 2 |")");
    lines += event("Stop", R"(,"last_assistant_message":"- one
- `two`

| a | b |
|---|---|
| 1 | 2 |")");
  }
  folder.append(lines);
  ChildOptions options = ctlOptions(folder.root, {"page", "-o", folder.dir / "page.html"});
  RunResult result = runProgram(options, "", 120s);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("Wrote 1 conversation"), std::string::npos) << result.err;
#ifndef TAVIX_SANITIZED_BUILD
  EXPECT_LT(largestChild(), 64 * kMiB);
#endif
}

// A million blank lines in an event file (or any run of lines that are not
// events) make one small card, not one per line.
TEST(PageBounds, BlankLinesAreShownCompactly) {
  Folder folder;
  folder.append(event("UserPromptSubmit", R"(,"prompt":"before")"));
  folder.append(std::string(kMiB, '\n'));
  folder.append(event("UserPromptSubmit", R"(,"prompt":"between")"));
  std::string stray;
  for (int i = 0; i < 100000; ++i) stray += "x\n\n";
  folder.append(stray);
  folder.append(event("UserPromptSubmit", R"(,"prompt":"after")"));
  RunResult result = runProgram(ctlOptions(folder.root, {"page"}), "", 60s);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_LT(result.out.size(), 512 * 1024);
  EXPECT_NE(result.out.find("1,048,576 blank lines"), std::string::npos);
  EXPECT_NE(result.out.find("Not whole events (200,000 lines, shown as stored)"), std::string::npos);
  for (const char* prompt : {">before<", ">between<", ">after<"}) EXPECT_NE(result.out.find(prompt), std::string::npos) << prompt;
}

// A conversation is read up to the size it had when the page began, in each
// of the page's passes over it: a writer appending on and on while the page
// is made never makes it longer. The newer conversation is long enough to
// hold the page on a full pipe once it has begun (its listing and summaries
// done); the writer then appends to both files until the page has ended, so
// that the older one is opened again for its events while it grows.
TEST(PageBounds, AFileGrowingWhileItIsReadIsReadToItsSizeAtTheStart) {
  Folder folder;
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += event("MessageDisplay", R"(,"delta":"first words )" + std::string(1000, 'w') + R"(")");
  folder.append(lines);
  const std::string older = folder.root + "/events/" + CaptureDigest::string("page-bounds-older") + ".jsonl";
  {
    std::ofstream out(older, std::ios::binary);
    for (int i = 0; i < 10; ++i) out << event("MessageDisplay", R"(,"delta":"older words")");
  }
  fs::last_write_time(older, fs::last_write_time(folder.events) - 1h);
  ChildProcess page(ctlOptions(folder.root, {"page"}));
  std::string shown = page.readLines(1, 60s);
  ASSERT_FALSE(shown.empty()) << "the page wrote nothing";
  std::atomic<bool> done{false};
  std::atomic<size_t> appended{0};
  std::thread writer([&] {
    const std::string more = event("MessageDisplay", R"(,"delta":"APPENDED )" + std::string(4000, 'a') + R"(")");
    std::ofstream newer(folder.events, std::ios::binary | std::ios::app), old(older, std::ios::binary | std::ios::app);
    while (!done && appended < 256 * kMiB) {
      newer << more << std::flush;
      old << more << std::flush;
      appended += 2 * more.size();
    }
  });
  while (appended == 0) std::this_thread::yield();
  shown += page.readAll(120s);
  int status = page.wait();
  done = true;
  writer.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(shown.find("APPENDED"), std::string::npos);
  EXPECT_NE(shown.find("2,000 events."), std::string::npos);
  EXPECT_NE(shown.find("10 events."), std::string::npos);
}

// "page --open" writes the page to a new owner-only file in the temporary
// folder and hands it to the system's opener, here a stand-in on PATH that
// keeps what it was given; an opener that fails is said, with where the
// page is.
TEST(PageOpen, ThePageGoesToAPrivateFileThatTheOpenerShows) {
  Folder folder;
  folder.append(event("UserPromptSubmit", R"(,"prompt":"open me")"));
  const std::string bin = folder.dir / "bin", tmp = folder.dir / "tmp", seen = folder.dir / "seen";
  fs::create_directories(bin);
  fs::create_directories(tmp);
  const std::string opener = bin + "/xdg-open";
  writeFile(opener, "#!/bin/sh\nstat -c %a \"$1\" > " + seen + ".mode\necho \"$1\" > " + seen +
                        ".path\ncp \"$1\" " + seen + ".html\nexit ${OPENER_STATUS:-0}\n");
  fs::permissions(opener, fs::perms::owner_all);
  ChildOptions options = ctlOptions(folder.root, {"page", "--open"});
  options.setEnv["PATH"] = bin + ":/usr/bin:/bin";
  options.setEnv["TMPDIR"] = tmp;
  RunResult result = runProgram(options, "", 60s);
  ASSERT_EQ(result.status, 0) << result.err;
  std::string path = readFile(seen + ".path");
  ASSERT_FALSE(path.empty()) << result.err;
  path.pop_back();
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(tmp));
  EXPECT_EQ(readFile(seen + ".mode"), "600\n");
  EXPECT_TRUE(readFile(seen + ".html").starts_with("<!DOCTYPE html>"));
  EXPECT_NE(readFile(seen + ".html").find("open me"), std::string::npos);
  EXPECT_NE(result.err.find(path), std::string::npos) << result.err;

  options.setEnv["OPENER_STATUS"] = "3";
  result = runProgram(options, "", 60s);
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("but xdg-open exited with status 3; open that file in a browser"), std::string::npos)
      << result.err;

  options.setEnv["PATH"] = folder.dir / "nowhere";
  result = runProgram(options, "", 60s);
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("but xdg-open could not be started"), std::string::npos) << result.err;

  result = runProgram(ctlOptions(folder.root, {"page", "--open", "-o", folder.dir / "x.html"}), "", 60s);
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("give either --open or -o FILE"), std::string::npos) << result.err;
}

// --since and --until choose conversations by their events' times, as
// "events" chooses events, and take the times it takes.
TEST(PageTimes, SinceAndUntilChooseConversationsByTime) {
  Folder folder;
  auto conversation = [&](const std::string& key, double first, double last) {
    std::string lines;
    for (double at : {first, last}) {
      lines += R"({"at":)" + std::to_string(at) + R"(,"generation":"g","tool":"capture_event","arguments":{"hook_event_name":"UserPromptSubmit","tavix_session_key":")" +
               key + R"(","prompt":"prompt of )" + key + "\"}}\n";
    }
    writeFile(folder.root + "/events/" + CaptureDigest::string(key) + ".jsonl", lines);
  };
  // 2026-01-01T10:00:00Z is 788954400 seconds after 2001.
  conversation("early", 788954400, 788954400 + 600);
  conversation("late", 788954400 + 7200, 788954400 + 7800);
  struct Case {
    std::vector<std::string> arguments;
    bool early, late;
  };
  const Case cases[] = {
      {{"--since", "2026-01-01T10:30:00Z"}, false, true},
      {{"--since", "2026-01-01T10:05:00Z"}, true, true},
      {{"--until", "2026-01-01T11:00:00Z"}, true, false},
      {{"--since", "2026-01-01T10:20:00Z", "--until", "2026-01-01T11:00:00Z"}, false, false},
      {{"--since", "2026-01-01 12:10"}, false, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"page"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    RunResult result = runProgram(ctlOptions(folder.root, arguments), "", 60s);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.find("prompt of early") != std::string::npos, c.early) << c.arguments[1];
    EXPECT_EQ(result.out.find("prompt of late") != std::string::npos, c.late) << c.arguments[1];
  }
  RunResult result = runProgram(ctlOptions(folder.root, {"page", "--since", "soon"}), "", 60s);
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("--since: \"soon\" is neither a time"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace tavix::testing
