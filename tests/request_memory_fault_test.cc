// Memory that runs out in the middle of a request, at every allocation the
// request makes. For each kind of request, the request is handled in the
// test's process on a real capture folder, again and again, the Nth heap
// allocation failing (std::bad_alloc) in run N, until a run makes fewer than
// N. After each run:
//   * the request is answered: its ordinary reply, or -32603 with its id (or
//     null), or, for a hook event, the tool result that says it was not saved;
//   * the folder is as it was, or as the fault-free run leaves it (an event
//     line is whole or absent);
//   * the next requests (a ping, then a hook event) get their ordinary replies.
//
// The allocation count is this executable's own operator new, armed only
// while the request under test is handled.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "protocol/capture_protocol.h"
#include "store/hook_capture_store.h"
#include "temp_dir.h"

namespace {

bool gArmed = false;
size_t gCount = 0;
size_t gFailAt = 0;

void* allocate(size_t size, size_t alignment) {
  if (gArmed && ++gCount == gFailAt) throw std::bad_alloc();
  void* p = alignment > alignof(std::max_align_t)
                ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                : std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocateOrNull(size_t size, size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(size_t size) { return allocate(size, 0); }
void* operator new[](size_t size) { return allocate(size, 0); }
void* operator new(size_t size, std::align_val_t a) { return allocate(size, static_cast<size_t>(a)); }
void* operator new[](size_t size, std::align_val_t a) { return allocate(size, static_cast<size_t>(a)); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size, 0); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocateOrNull(size, 0); }
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocateOrNull(size, static_cast<size_t>(a));
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocateOrNull(size, static_cast<size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace tavix {
namespace {

using testing::TempDir;
using testing::readFile;
using testing::writeFile;

const std::string kKey = "conversation-1";
const std::string kPolicy = R"({"enabled":true,"generation":"g1","enabledAt":0})";

std::string call(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}";
}
std::string event(int id, const std::string& hook, const std::string& rest) {
  return call(id, "capture_event",
              R"({"tavix_session_key":")" + kKey + R"(","hook_event_name":")" + hook + R"(","session_id":"s")" + rest +
                  "}");
}

const std::string kContinue = R"({"content":[{"text":"{\"continue\":true}","type":"text"}]})";
const std::string kNotSaved =
    R"({"content":[{"text":"Tavix could not save this capture event. Check Tavix)" "\xE2\x80\x99" R"(s capture settings.","type":"text"}],"isError":true})";
const std::string kFolderError = "Tavix\xE2\x80\x99s capture folder could not be opened.";

std::string internalError(const std::string& id) {
  return R"({"error":{"code":-32603,"message":")" + kFolderError + R"("},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}

// Every file under the folder and its bytes, times (numbers with a fraction
// or of ten digits and more) written as T, since two runs differ in them.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(root)) return files;
  static const std::regex time(R"(\b\d{10,}(\.\d+)?\b|\b\d+\.\d+\b)");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = entry.path().string().substr(root.size());
    files[name] = entry.is_regular_file() ? std::regex_replace(readFile(entry.path().string()), time, "T") : "(folder)";
  }
  return files;
}

std::string describe(const std::map<std::string, std::string>& files) {
  std::string out;
  for (const auto& [name, bytes] : files) out += name + ": " + bytes + "\n";
  return out;
}

// Whether the folder after a failed allocation is one the store may leave:
// every file as it was or as the fault-free run leaves it, nothing else;
// an event line whole, written with its ask or without it (an ask record
// that cannot be read or replaced costs the ask, never the event); an ask
// record changed only beside its event line.
bool allowed(const std::map<std::string, std::string>& folder, const std::map<std::string, std::string>& before,
             const std::map<std::string, std::string>& after) {
  const auto withoutAsk = [](std::string line) {
    for (const std::string mark : {",\"asked\":true", ",\"askedLater\":true"}) {
      const size_t at = line.find(mark);
      if (at != std::string::npos) line.erase(at, mark.size());
    }
    return line;
  };
  bool filed = false, recordChanged = false;
  for (const auto& [name, bytes] : folder) {
    const auto was = before.find(name), is = after.find(name);
    const bool asBefore = was != before.end() && was->second == bytes;
    const bool asAfter = is != after.end() && is->second == bytes;
    const bool event = name.starts_with("/events/");
    if (event && !asBefore) filed = true;
    if (name.starts_with("/sessions/") && !asBefore) recordChanged = true;
    if (asBefore || asAfter) continue;
    if (event && is != after.end() && withoutAsk(is->second) == bytes) continue;
    return false;
  }
  for (const auto& [name, bytes] : before) {
    if (!folder.contains(name)) return false;  // nothing the store keeps is removed here
  }
  return filed || !recordChanged;
}

struct Kind {
  const char* name;
  bool captureOn;
  std::vector<std::string> before;  // requests handled first, without faults
  std::string request;
  int id;
};

std::vector<Kind> kinds() {
  const std::string prompt = event(2, "UserPromptSubmit", R"(,"prompt_id":"p1","prompt":"Tidy the / folder, please")");
  return {
      {"handshake", true, {}, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", 1},
      {"ping", true, {}, R"({"jsonrpc":"2.0","id":{"b":[1,"x"],"a":null},"method":"ping"})", 0},
      {"tool event",
       true,
       {prompt},
       event(3, "PostToolUse", R"(,"prompt_id":"p1","tool_name":"Bash","tool_input":{"command":"ls /"},"tool_response":"a\nb")"),
       3},
      {"prompt", true, {}, prompt, 2},
      {"first message",
       true,
       {prompt},
       call(4, "capture_first_message", R"({"tavix_session_key":")" + kKey + R"(","message":"Tidy the / folder, please"})"),
       4},
      {"review", true, {}, call(5, "submit_review", R"({"request":"q","answer":"a","context":[{"role":"user","text":"x"}]})"), 5},
      {"refused call", false, {}, call(6, "submit_review", R"({"request":"q","answer":"a"})"), 6},
  };
}

// A fresh folder and handler, with the kind's earlier requests handled.
struct Attempt {
  TempDir dir;
  std::string root = dir / "Capture";
  HookCaptureStore store{root};
  CaptureProtocol protocol{store};

  explicit Attempt(const Kind& kind) {
    if (kind.captureOn) {
      store.prepare();
      writeFile(root + "/policy.json", kPolicy);
    }
    std::string reply;
    for (const std::string& line : kind.before) EXPECT_TRUE(protocol.handle(line, reply)) << line;
  }

  // Handles the request with the failAt-th allocation failing (0: none);
  // answers whether the request made fewer allocations than that.
  bool handle(const std::string& line, size_t failAt, bool& sent, std::string& reply) {
    gCount = 0;
    gFailAt = failAt;
    gArmed = true;
    sent = protocol.handle(line, reply);
    gArmed = false;
    return failAt == 0 || gCount < failAt;
  }
};

TEST(RequestMemoryFaults, EveryAllocationOfEveryKindOfRequest) {
  ::unsetenv("TESSARY_PLUGIN_VERSION");
  const std::string ping = R"({"jsonrpc":"2.0","id":90,"method":"ping"})";
  const std::string pong = R"({"id":90,"jsonrpc":"2.0","result":{}})";
  const std::string next = event(91, "Stop", R"(,"prompt_id":"p9")");
  const std::string nextReplyHead = R"({"id":91,"jsonrpc":"2.0","result":{"content":[{"text":"{\")";

  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    // The fault-free run: its reply and folder.
    std::string normal;
    std::map<std::string, std::string> before, after;
    {
      Attempt attempt(kind);
      before = snapshot(attempt.root);
      bool sent = false;
      attempt.handle(kind.request, 0, sent, normal);
      ASSERT_TRUE(sent);
      after = snapshot(attempt.root);
    }
    const std::string id = kind.id == 0 ? R"({"a":null,"b":[1,"x"]})" : std::to_string(kind.id);
    const bool isEvent = kind.request.find("\"capture_event\"") != std::string::npos;
    const auto failures = [] { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); };
    const int failuresBefore = failures();
    size_t failAt = 1;
    for (;; ++failAt) {
      SCOPED_TRACE("allocation " + std::to_string(failAt));
      Attempt attempt(kind);
      bool sent = false;
      std::string reply;
      const bool done = attempt.handle(kind.request, failAt, sent, reply);
      EXPECT_TRUE(sent);
      const std::string head = R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)";
      // An event whose ask was dropped is answered as one that asks nothing.
      const bool answered = reply == normal || reply == internalError(id) || reply == internalError("null") ||
                            (isEvent && (reply == head + kNotSaved + "}" || reply == head + kContinue + "}"));
      EXPECT_TRUE(answered) << reply.substr(0, 400) << "\nnormally:\n" << normal.substr(0, 400);
      const std::map<std::string, std::string> folder = snapshot(attempt.root);
      EXPECT_TRUE(allowed(folder, before, after))
          << "folder:\n" << describe(folder) << "before:\n" << describe(before) << "after:\n" << describe(after);
      // The handler and the folder still serve: the next event is filed
      // (its reply a hook output, which may ask, never a failure).
      std::string nextOut;
      EXPECT_TRUE(attempt.protocol.handle(ping, nextOut));
      EXPECT_EQ(nextOut, pong);
      EXPECT_TRUE(attempt.protocol.handle(next, nextOut));
      EXPECT_TRUE(nextOut.starts_with(nextReplyHead) && nextOut.find("isError") == std::string::npos) << nextOut;
      if (done || failures() != failuresBefore) break;  // the first failing allocation tells enough
    }
    // The request allocates at all, so that the rows above failed something.
    EXPECT_GT(failAt, 1u);
  }
}

}  // namespace
}  // namespace tavix
