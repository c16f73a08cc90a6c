// Every store operation, run again and again on a real capture folder with
// one of its file-system calls failing each time (ENOSPC, EIO, EFBIG, EACCES,
// or a read or write cut short, alone or followed by ENOSPC), through the
// platform layer's fault plan. After each run:
//   * the outcome is the fault-free one, or the operation failed;
//   * a failed operation left every file as it was, except what the store
//     promises to leave made (retention's and deletion's removals, the
//     connection record of an event whose retention failed);
//   * a successful one left every file as the fault-free run does, except
//     what it may drop silently (the connection record's update, an ask) and
//     a connection record it may not read, which it replaces;
//   * every event file holds only whole JSON lines, and no temporary file is
//     left;
//   * a failed operation, run again without faults, then succeeds.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/capture_ctl.h"
#include "digest/capture_digest.h"
#include "platform/errors.h"
#include "platform/fault_injection.h"
#include "platform/files.h"
#include "json/json.h"
#include "store/hook_capture_store.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using files::Call;
using testing::TempDir;
using testing::writeFile;

// Fails (or cuts short) the `target`th call, 1-based, and lets `followUp`
// happen to the call after it; counts every call.
class OneFault : public files::FaultPlan {
 public:
  OneFault(size_t target, int fault, int followUp) : target_(target), fault_(fault), followUp_(followUp) {
    files::setFaultPlan(this);
  }
  ~OneFault() override { files::setFaultPlan(nullptr); }
  int before(Call call) override {
    calls.push_back(call);
    if (calls.size() == target_) return fault_;
    if (target_ > 0 && calls.size() == target_ + 1) return followUp_;
    return files::kRunCall;
  }
  std::vector<Call> calls;

 private:
  size_t target_;
  int fault_;
  int followUp_;
};

// One item of the folder: its type, permission bits and (for a file) bytes.
struct Item {
  char type;
  mode_t mode;
  std::string bytes;
  bool operator==(const Item&) const = default;
};
using Snapshot = std::map<std::string, Item>;  // by path below the capture folder

void walk(const std::string& root, const std::string& relative, Snapshot& out) {
  const std::string path = relative.empty() ? root : root + "/" + relative;
  for (const files::DirectoryEntry& entry : files::listDirectory(path, false)) {
    const std::string name = relative.empty() ? entry.name : relative + "/" + entry.name;
    struct stat st;
    ASSERT_EQ(::lstat((root + "/" + name).c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      out[name] = {'d', st.st_mode & 07777, {}};
      walk(root, name, out);
    } else {
      // A new generation's random identifier is the one part that differs between runs.
      static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
      out[name] = {S_ISREG(st.st_mode) ? 'f' : 'o', st.st_mode & 07777,
                   std::regex_replace(testing::readFile(root + "/" + name), uuid, "UUID")};
    }
  }
}

Snapshot snapshot(const std::string& root) {
  Snapshot out;
  walk(root, "", out);
  return out;
}

std::string show(const std::optional<Item>& item) {
  if (!item) return "(absent)";
  return std::string(1, item->type) + " " + std::to_string(item->mode) + " " + item->bytes.substr(0, 300);
}

std::optional<Item> at(const Snapshot& snapshot, const std::string& path) {
  auto it = snapshot.find(path);
  if (it == snapshot.end()) return std::nullopt;
  return it->second;
}

bool isEventFile(const std::string& path) { return path.ends_with(".jsonl"); }
bool isAskRecord(const std::string& path) { return path.starts_with("sessions/"); }

// What an operation answered: the receipt of a recording ("saved",
// "saved, asked"), "done" for the others, or "failed".
using Outcome = std::string;

struct Operation {
  std::string name;
  // Puts files in the prepared capture folder, beyond the common ones.
  std::function<void(const std::string& root)> setUp;
  std::function<Outcome(HookCaptureStore& store)> run;
  // Checks what the fault-free run left, where the operation promises more
  // than the table's common checks.
  std::function<void(const Snapshot& after)> verify = nullptr;
};

const double kNow = [] {
  // Now, in seconds since 2001-01-01T00:00:00Z, fixed for the whole table.
  return static_cast<double>(::time(nullptr)) - 978'307'200;
}();

const std::string kKey = "session-key";
const std::string kDigest = CaptureDigest::string(kKey);

// `outputSize` bytes of tool output make a long event line.
json::Value arguments(const std::string& event, const std::string& promptId, size_t outputSize = 0) {
  return json::parse(R"({"tavix_session_key":")" + kKey + R"(","hook_event_name":")" + event +
                     R"(","prompt_id":")" + promptId + R"(","prompt":"Fix the parser test","tool_name":"Read")" +
                     (outputSize ? R"(,"tool_response":")" + std::string(outputSize, 'x') + "\"" : "") + "}");
}

Outcome receipt(const HookReceipt& receipt) {
  if (!receipt.saved) return "not saved";
  return receipt.instruction ? "saved, asked" : "saved";
}

Operation event(const std::string& name, const std::string& eventName, const std::string& promptId,
                std::optional<std::string> askRecord, size_t outputSize = 0) {
  return {name,
          [askRecord](const std::string& root) {
            if (askRecord) writeFile(root + "/sessions/" + kDigest + ".json", *askRecord);
          },
          [eventName, promptId, outputSize](HookCaptureStore& store) {
            return receipt(store.record(CaptureTool::event, kKey, arguments(eventName, promptId, outputSize), kNow));
          }};
}

Outcome ctl(HookCaptureStore& store, const std::vector<std::string>& command) {
  std::ostringstream out, err;
  CaptureCtl::Console console{out, err, [] { return kNow; }, [](const std::string&) { return true; }, [] { return true; }};
  int status = CaptureCtl::run(command, {{"TESSARY_CAPTURE_ROOT", store.root()}}, console);
  return status == CaptureCtl::kDone ? "done" : "failed";
}

const std::string kRequest =
    R"({"generation":"g","promptKey":"p1","request":"Fix the parser test","asked":false,"stopped":false,"answered":false})";
const std::string kAsked =
    R"({"generation":"g","promptKey":"p1","request":"Fix the parser test","asked":true,"stopped":false,"answered":false})";
const std::string kMissed = R"({"generation":"g","promptKey":"p1","asked":false,"stopped":false,"answered":false})";

void switchedOff(const std::string& root) {
  writeFile(root + "/policy.json", R"({"enabled":false,"generation":"g","enabledAt":1})");
}

std::vector<Operation> operations() {
  std::vector<Operation> list = {
      event("prompt, new conversation", "UserPromptSubmit", "p1", std::nullopt),
      event("prompt, repeated request", "UserPromptSubmit", "p2", kRequest),
      event("tool, asks", "PostToolUse", "p1", kRequest),
      // A line this long is let go before the ask record is written, and made
      // again when it must be written again without the ask.
      event("tool, asks, long output", "PostToolUse", "p1", kRequest, 100'000),
      event("tool, already asked", "PostToolUse", "p1", kAsked),
      event("tool, asks in a later turn", "PostToolUse", "p2", kAsked),
      event("tool batch, asks", "PostToolBatch", "p1", kRequest),
      event("tool batch, no ask record", "PostToolBatch", "p1", std::nullopt),
      event("message display", "MessageDisplay", "p1", kRequest),
      event("stop, asks for a missed prompt", "Stop", "p1", kMissed),
      event("stop, request seen", "Stop", "p1", kRequest),
      event("stop failure", "StopFailure", "p1", kRequest),
      event("stop failure, no ask record", "StopFailure", "p1", std::nullopt),
      {"retention removes old and surplus conversations",
       [](const std::string& root) {
         const timespec old[2] = {{::time(nullptr) - 8 * 86400, 0}, {::time(nullptr) - 8 * 86400, 0}};
         for (const char* stem : {"old1", "old2"}) {
           const std::string path = root + "/events/" + stem + ".jsonl";
           writeFile(path, "{}\n");
           ::utimensat(AT_FDCWD, path.c_str(), old, 0);
           writeFile(root + "/sessions/" + stem + ".json", "{}");
         }
         writeFile(root + "/sessions/orphan.json", "{}");
       },
       [](HookCaptureStore& store) {
         return receipt(store.record(CaptureTool::event, kKey, arguments("UserPromptSubmit", "p1"), kNow));
       }},
      {"retention, other conversations dated in the future",
       [](const std::string& root) {
         // Fifty conversations with times a day ahead (a clock set back):
         // they count as now, and the conversation recorded stays.
         const timespec ahead[2] = {{::time(nullptr) + 86400, 0}, {::time(nullptr) + 86400, 0}};
         for (int n = 0; n < 50; ++n) {
           const std::string stem = "future" + std::to_string(n);
           const std::string path = root + "/events/" + stem + ".jsonl";
           writeFile(path, "{}\n");
           ::utimensat(AT_FDCWD, path.c_str(), ahead, 0);
           writeFile(root + "/sessions/" + stem + ".json", "{}");
         }
       },
       [](HookCaptureStore& store) {
         return receipt(store.record(CaptureTool::event, kKey, arguments("UserPromptSubmit", "p1"), kNow));
       },
       [](const Snapshot& after) {
         EXPECT_TRUE(at(after, "events/" + kDigest + ".jsonl"));
         EXPECT_TRUE(at(after, "sessions/" + kDigest + ".json"));
         size_t eventFiles = 0;
         for (const auto& entry : after) eventFiles += isEventFile(entry.first);
         EXPECT_EQ(eventFiles, 50u);
       }},
      {"handshake",
       nullptr,
       [](HookCaptureStore& store) {
         store.markConnected(std::string("1.4.2"), kNow);
         return Outcome("done");
       }},
      {"review",
       nullptr,
       [](HookCaptureStore& store) {
         json::Value review = json::parse(R"({"answer":"The test expected the old text.","verdict":"sound"})");
         return receipt(store.record(CaptureTool::review, "review-key", review, kNow));
       }},
      {"first message",
       [](const std::string& root) { writeFile(root + "/sessions/" + kDigest + ".json", kAsked); },
       [](HookCaptureStore& store) {
         json::Value message = json::parse(R"({"tavix_session_key":")" + kKey + R"(","message":"Fix the parser test"})");
         return receipt(store.record(CaptureTool::firstMessage, kKey, message, kNow));
       }},
      {"delete", [](const std::string& root) { writeFile(root + "/sessions/" + kDigest + ".json", kAsked); },
       [](HookCaptureStore& store) { return ctl(store, {"delete", kDigest}); }},
      {"clear", [](const std::string& root) { writeFile(root + "/sessions/" + kDigest + ".json", kAsked); },
       [](HookCaptureStore& store) { return ctl(store, {"clear", "--yes"}); }},
      {"enable", switchedOff, [](HookCaptureStore& store) { return ctl(store, {"enable"}); }},
      {"enable, new generation", switchedOff,
       [](HookCaptureStore& store) { return ctl(store, {"enable", "--new-generation"}); }},
      {"disable", nullptr, [](HookCaptureStore& store) { return ctl(store, {"disable"}); }},
  };
  return list;
}

// A prepared capture folder with capture on, a handshake and one
// conversation, plus what the operation needs.
std::string setUpFolder(const TempDir& dir, int run, const Operation& operation) {
  const std::string root = dir / ("run" + std::to_string(run));
  HookCaptureStore(root).prepare();
  writeFile(root + "/capture.lock", "");
  writeFile(root + "/policy.json", R"({"enabled":true,"generation":"g","enabledAt":1})");
  writeFile(root + "/connection.json", R"({"connectedAt":5,"pluginVersion":"1.4.1"})");
  writeFile(root + "/events/" + kDigest + ".jsonl",
            R"({"at":4,"generation":"g","tool":"capture_event","arguments":{"hook_event_name":"UserPromptSubmit"}})" "\n");
  for (const char* name : {"capture.lock", "policy.json", "connection.json"}) ::chmod((root + "/" + name).c_str(), 0600);
  if (operation.setUp) operation.setUp(root);
  return root;
}

Outcome runOperation(const Operation& operation, const std::string& root) {
  HookCaptureStore store(root);
  try {
    return operation.run(store);
  } catch (const std::exception&) {
    return "failed";
  }
}

// The checks that hold after every run, faulty or not.
void checkFolder(const Snapshot& after) {
  for (const auto& [path, item] : after) {
    EXPECT_FALSE(files::isTemporaryName(files::fileName(path))) << "left behind: " << path;
    if (!isEventFile(path) || item.type != 'f') continue;
    size_t start = 0;
    for (size_t lf; (lf = item.bytes.find('\n', start)) != std::string::npos; start = lf + 1) {
      EXPECT_NO_THROW(json::parse(item.bytes.substr(start, lf - start))) << path << ": " << item.bytes;
    }
    EXPECT_EQ(start, item.bytes.size()) << "a torn line in " << path;
  }
}

// `expected` with the announcement of an ask taken out of its event lines.
std::string withoutAsk(std::string bytes) {
  for (const std::string tail : {R"(,"asked":true)", R"(,"askedLater":true)"}) {
    for (size_t at; (at = bytes.find(tail)) != std::string::npos;) bytes.erase(at, tail.size());
  }
  return bytes;
}

// Whether the connection record is one started by this run's event, with
// nothing kept from the one before.
bool isNewConnection(const std::string& bytes) {
  const std::string start = R"({"connectedAt":)" + std::to_string(static_cast<long long>(kNow)) + ",";
  return bytes.starts_with(start) && bytes.find("pluginVersion") == std::string::npos;
}

struct Fault {
  const char* name;
  int fault;
  int followUp;
  bool readsAndWritesOnly;
};

const Fault kFaults[] = {
    {"ENOSPC", ENOSPC, files::kRunCall, false},
    {"EIO", EIO, files::kRunCall, false},
    {"EFBIG", EFBIG, files::kRunCall, false},
    {"EACCES", EACCES, files::kRunCall, false},
    {"short count", files::kShortCount, files::kRunCall, true},
    {"short count, then ENOSPC", files::kShortCount, ENOSPC, true},
};

void PrintTo(const Operation& operation, std::ostream* out) { *out << operation.name; }

class StoreFaultTable : public ::testing::TestWithParam<Operation> {};

TEST_P(StoreFaultTable, EveryFailedCallLeavesTheFolderAsPromised) {
  const Operation& operation = GetParam();
  TempDir dir;
  int run = 0;

  // The fault-free run: its outcome, what it leaves, and the calls it makes.
  const std::string cleanRoot = setUpFolder(dir, run++, operation);
  const Snapshot before = snapshot(cleanRoot);
  std::vector<Call> calls;
  Outcome expectedOutcome;
  {
    OneFault counting(0, files::kRunCall, files::kRunCall);
    expectedOutcome = runOperation(operation, cleanRoot);
    calls = counting.calls;
  }
  ASSERT_NE(expectedOutcome, "failed");
  const Snapshot expected = snapshot(cleanRoot);
  ASSERT_NE(expected, before);
  if (operation.verify) {
    operation.verify(expected);
    if (::testing::Test::HasFailure()) return;
  }
  checkFolder(expected);
  ASSERT_FALSE(calls.empty());

  for (size_t target = 1; target <= calls.size(); ++target) {
    for (const Fault& fault : kFaults) {
      const Call call = calls[target - 1];
      if (fault.readsAndWritesOnly && call != Call::Read && call != Call::Write) continue;
      SCOPED_TRACE(std::string(fault.name) + " at call " + std::to_string(target) + " (" + files::callName(call) +
                   ")");
      const std::string root = setUpFolder(dir, run++, operation);
      Outcome outcome;
      {
        OneFault plan(target, fault.fault, fault.followUp);
        outcome = runOperation(operation, root);
      }
      const Snapshot after = snapshot(root);
      checkFolder(after);

      const bool failed = outcome == "failed";
      const bool askDropped = expectedOutcome == "saved, asked" && outcome == "saved";
      if (!failed && !askDropped) {
        EXPECT_EQ(outcome, expectedOutcome);
      }
      std::set<std::string> paths;
      for (const Snapshot* s : {&before, &expected, &after}) {
        for (const auto& entry : *s) paths.insert(entry.first);
      }
      for (const std::string& path : paths) {
        const std::optional<Item> was = at(before, path), done = at(expected, path), now = at(after, path);
        if (now == done) continue;
        if (failed) {
          // Nothing half-made: each file as it was, or as the operation makes it.
          EXPECT_EQ(show(now), show(was)) << path << " is neither as it was nor as the operation makes it";
          continue;
        }
        // Succeeded: only what the store may drop silently differs.
        if (path == "connection.json" && now == was) continue;
        // A connection record its owner may not read is replaced by a new one.
        if (path == "connection.json" && fault.fault == EACCES && now && isNewConnection(now->bytes)) continue;
        if (isAskRecord(path) && now == was && outcome != "saved, asked") continue;
        // A policy that cannot be replaced is removed to switch capture off.
        if (path == "policy.json" && !now && operation.name == "disable") continue;
        if (askDropped && isEventFile(path) && done && now && now->bytes == withoutAsk(done->bytes)) continue;
        ADD_FAILURE() << path << " after a successful run: " << show(now) << "\nexpected " << show(done);
      }

      // A failed operation, run again without faults, then succeeds.
      if (failed) {
        EXPECT_NE(runOperation(operation, root), "failed");
        checkFolder(snapshot(root));
      }
      files::removeAll(root);
      if (::testing::Test::HasFailure()) return;  // one case's report is enough to read
    }
  }
}

// An ask record that cannot be replaced costs the ask, never the event: the
// line that announced it is written again without it, also a line too long
// to be kept once written.
TEST(StoreFaults, AnAskRecordThatCannotBeReplacedLeavesTheLineWithoutTheAsk) {
  for (const size_t outputSize : {size_t{0}, size_t{100'000}}) {
    SCOPED_TRACE("tool output of " + std::to_string(outputSize) + " bytes");
    const Operation operation = event("tool, asks", "PostToolUse", "p1", kRequest, outputSize);
    TempDir dir;
    const std::string cleanRoot = setUpFolder(dir, 0, operation);
    std::vector<Call> calls;
    {
      OneFault counting(0, files::kRunCall, files::kRunCall);
      ASSERT_EQ(runOperation(operation, cleanRoot), "saved, asked");
      calls = counting.calls;
    }
    const std::string eventFile = "/events/" + kDigest + ".jsonl";
    const std::string expectedLines = withoutAsk(testing::readFile(cleanRoot + eventFile));
    // The first rename replaces the ask record (the connection record's comes after it).
    const size_t rename = static_cast<size_t>(std::find(calls.begin(), calls.end(), Call::Rename) - calls.begin()) + 1;
    ASSERT_LE(rename, calls.size());
    const std::string root = setUpFolder(dir, 1, operation);
    {
      OneFault plan(rename, EIO, files::kRunCall);
      EXPECT_EQ(runOperation(operation, root), "saved");
    }
    EXPECT_EQ(testing::readFile(root + eventFile), expectedLines);
    EXPECT_EQ(testing::readFile(root + "/sessions/" + kDigest + ".json"), kRequest);
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, StoreFaultTable, ::testing::ValuesIn(operations()),
                         [](const ::testing::TestParamInfo<Operation>& info) {
                           std::string name;
                           for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace tavix
