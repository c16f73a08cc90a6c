// doctor on real folders, one table row per thing that stops capture: the
// check that names it, and the exit status. The receiver is a small real
// program in each row's folder (one that answers a ping, one that fails, one
// that cannot run), so that no row depends on where the build put the real one.

#include "ctl/doctor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include "json/json.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

// A fixed clock for every row: the stores are stamped at kNow plus a few seconds, and doctor looks
// at kNow + 100, so every handshake and event lies in the past.
constexpr double kNow = 800'000'000;
// A receiver that answers: it reads one line (the ping) and prints a JSON-RPC result with id 1,
// which the "all well" row expects doctor to accept.
const char* kAnswers = "#!/bin/sh\nread line\nprintf '%s\\n' '{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}'\n";
// A receiver that cannot run: it prints a loader error on stderr and exits with 127 without
// reading the ping; the last row expects both the status and that text in the problem.
const char* kFails = "#!/bin/sh\necho 'error while loading shared libraries: libicuuc.so.72' >&2\nexit 127\n";

// Rows pass 0644 as `mode` to leave a receiver that exists but is not executable.
void writeExecutable(const std::string& path, const char* text, mode_t mode = 0755) {
  writeFile(path, text);
  chmod(path.c_str(), mode);
}

// Writes connection.json directly, as a handshake would leave it; lastEvent is named only when
// lastEventAt is given, and a nullopt `version` stands for a handshake without a plug-in version.
void connect(HookCaptureStore& store, double connectedAt, std::optional<double> lastEventAt,
             std::optional<std::string> version = "1.0.0") {
  CaptureConnection connection;
  connection.connectedAt = connectedAt;
  connection.lastEventAt = lastEventAt;
  if (lastEventAt) connection.lastEvent = "Stop";
  connection.pluginVersion = version;
  store.write(connection, store.connectionURL());
}

// A hook's event, filed as the receiver files it.
void hookEvent(HookCaptureStore& store, double at) {
  // A capture_event record carrying a session key and a hook event name, the only kind of call the
  // events check counts.
  store.record(CaptureTool::event, "s-1",
               json::Value::object({{"tavix_session_key", json::Value::string("s-1")},
                                    {"hook_event_name", json::Value::string("Stop")}}),
               at);
}

// A folder in which capture works: on, a handshake, a hook's event after it.
void working(HookCaptureStore& store, const std::string& = {}) {
  // Capture switched on at kNow, the handshake at +10, the hook event at +20: the event comes
  // after the handshake, so the events check passes. The unnamed string parameter lets `working`
  // serve directly as a Row's setUp.
  store.setEnabled(true, kNow, /*keepingGeneration=*/false);
  connect(store, kNow + 10, std::nullopt);
  hookEvent(store, kNow + 20);
}

struct Row {
  const char* name;
  std::function<void(HookCaptureStore& store, const std::string& dir)> setUp;
  // With nullptr nothing is written, so neither of the two receiver places exists.
  const char* receiver;  // the stand-in's text; nullptr: none there
  const char* failing;   // the check that names the problem; "" when all is well
  const char* says;      // a piece of the problem's text
  mode_t receiverMode = 0755;
};

TEST(Doctor, NamesWhatStopsCapture) {
  const Row rows[] = {
      {"all well", working, kAnswers, "", ""},
      {"the first event on a folder without a record stamps the handshake too",
       [](HookCaptureStore& s, const std::string&) {
         // No connect() here: the row expects all checks to pass, relying on the first recorded
         // event to stamp the handshake as well.
         s.setEnabled(true, kNow, false);
         hookEvent(s, kNow + 10);
       },
       kAnswers, "", ""},
      {"missing folder", [](HookCaptureStore&, const std::string&) {}, kAnswers, "folder", "does not exist"},
      {"folder is a link",
       [](HookCaptureStore& s, const std::string& dir) {
         // A complete working store is built beside the capture root, so that the only thing wrong
         // is that the root itself is a link to it.
         HookCaptureStore real(dir + "/real");
         working(real);
         fs::create_directory_symlink(dir + "/real", s.root());
       },
       kAnswers, "folder", "is a symbolic link"},
      {"folder is a file", [](HookCaptureStore& s, const std::string&) { writeFile(s.root(), "x"); }, kAnswers,
       "folder", "is not a folder"},
      {"events is a link",
       [](HookCaptureStore& s, const std::string& dir) {
         working(s);
         // The events folder is replaced by a link to another real folder, so only its kind is
         // wrong.
         fs::remove_all(s.eventsDirectory());
         fs::create_directory(dir + "/elsewhere");
         fs::create_directory_symlink(dir + "/elsewhere", s.eventsDirectory());
       },
       kAnswers, "folder", "events is a symbolic link"},
      {"the lock file is a folder",
       [](HookCaptureStore& s, const std::string&) {
         working(s);
         fs::remove(s.lockURL());
         fs::create_directory(s.lockURL());
       },
       kAnswers, "folder", "capture.lock is not a file"},
      {"folder belongs to someone else",
       [](HookCaptureStore& s, const std::string&) {
         working(s);
         // Handing the folder to another uid needs the privilege to chown; the ASSERT stops the
         // row when that is refused. A gid of -1 leaves the group as it is.
         ASSERT_EQ(chown(s.root().c_str(), geteuid() + 4242, static_cast<gid_t>(-1)), 0);
       },
       kAnswers, "folder", "not to you"},
      {"an ask record of someone else's",
       [](HookCaptureStore& s, const std::string&) {
         working(s);
         // A record name of 64 'a' characters; the expected "aaaa.json belongs to " is found
         // within that full name.
         const std::string record = s.sessionsDirectory() + "/" + std::string(64, 'a') + ".json";
         writeFile(record, "{}");
         ASSERT_EQ(chown(record.c_str(), geteuid() + 4242, static_cast<gid_t>(-1)), 0);
       },
       kAnswers, "folder", "aaaa.json belongs to "},
      {"folder readable by others",
       [](HookCaptureStore& s, const std::string&) {
         working(s);
         // 0755 instead of the 0700 the folder needs.
         chmod(s.root().c_str(), 0755);
       },
       kAnswers, "folder", "has mode 0755"},
      {"sessions readable by others",
       [](HookCaptureStore& s, const std::string&) {
         working(s);
         chmod(s.sessionsDirectory().c_str(), 0750);
       },
       kAnswers, "folder", "sessions has mode 0750"},
      {"capture never switched on", [](HookCaptureStore& s, const std::string&) { s.prepare(); }, kAnswers,
       "policy", "never switched on"},
      {"policy is not JSON",
       [](HookCaptureStore& s, const std::string&) {
         working(s);
         // Policy cut short in the middle of a value, so it cannot be parsed.
         writeFile(s.policyURL(), "{\"enabled\":tru");
       },
       kAnswers, "policy", "cannot be read"},
      {"capture off",
       [](HookCaptureStore& s, const std::string&) {
         working(s);
         // Switching off keeps the generation, so everything else in the folder stays as `working`
         // left it.
         s.setEnabled(false, kNow, true);
       },
       kAnswers, "policy", "switched off"},
      {"no handshake yet", [](HookCaptureStore& s, const std::string&) { s.setEnabled(true, kNow, false); },
       kAnswers, "handshake", "No client has started the receiver"},
      {"connection.json is not JSON, so every handshake fails",
       [](HookCaptureStore& s, const std::string&) {
         working(s);
         // "[]" is valid JSON but not an object, which the row expects to fail every handshake.
         writeFile(s.connectionURL(), "[]");
       },
       kAnswers, "handshake", "answers every handshake with"},
      {"idle: a handshake and no event",
       [](HookCaptureStore& s, const std::string&) {
         s.setEnabled(true, kNow, false);
         connect(s, kNow + 10, std::nullopt);
       },
       kAnswers, "events", "no hooks are sending"},
      {"a new handshake since the last hook event: waiting for a conversation",
       [](HookCaptureStore& s, const std::string&) {
         working(s);
         // A second handshake at +30 whose last event is the +20 one: no hook event since, yet the
         // row expects all checks to pass (waiting for a conversation).
         connect(s, kNow + 30, kNow + 20);
       },
       kAnswers, "", ""},
      {"only calls the model made since the handshake",
       [](HookCaptureStore& s, const std::string&) {
         s.setEnabled(true, kNow, false);
         connect(s, kNow + 10, std::nullopt);
         // An event with no session key and no hook_event_name, then a review: neither is a hook
         // event, so the handshake still looks idle.
         s.record(CaptureTool::event, "", json::Value::object({{"note", json::Value::string("x")}}), kNow + 20);
         s.record(CaptureTool::review, "chat:x",
                  json::Value::object({{"question", json::Value::string("q")}, {"answer", json::Value::string("a")}}),
                  kNow + 30);
       },
       kAnswers, "events", "no hooks are sending"},
      {"a handshake without plug-in version: registered by hand",
       [](HookCaptureStore& s, const std::string&) {
         s.setEnabled(true, kNow, false);
         connect(s, kNow + 10, std::nullopt, std::nullopt);
       },
       kAnswers, "events", "registered by hand"},
      {"no receiver", working, nullptr, "receiver", "No tavix-capture receiver was found"},
      {"receiver not executable", working, kAnswers, "receiver", "not an executable file", 0644},
      {"receiver cannot run", working, kFails, "receiver",
       "ended with status 127 without answering a ping: error while loading shared libraries"},
  };
  // Each row gets a fresh temporary folder, so no row sees what another left.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    HookCaptureStore store(dir / "Capture");
    row.setUp(store, dir.path());
    Doctor::Places places;
    // Two candidate receiver places; only the first is ever written, so the second is looked at
    // only when the first is missing.
    places.receivers = {dir / "bin/tavix-capture", dir / "elsewhere-on-path/tavix-capture"};
    fs::create_directories(dir / "bin");
    if (row.receiver) writeExecutable(dir / "bin/tavix-capture", row.receiver, row.receiverMode);

    Doctor::Report report = Doctor::examine(store, places, kNow + 100);
    ASSERT_FALSE(report.checks.empty());
    std::vector<const Doctor::Check*> problems;
    for (const Doctor::Check& check : report.checks) {
      if (!check.ok) problems.push_back(&check);
    }
    if (*row.failing == '\0') {
      // The message after << is built only when the expectation fails, so problems.front() is read
      // only when a problem exists.
      EXPECT_TRUE(report.ok()) << problems.front()->name << ": " << problems.front()->problem;
      // Five checks when all is well, with `places` giving neither rootSetting nor clientConfig.
      EXPECT_EQ(report.checks.size(), 5u);
    } else {
      // The most basic problem first; what follows from it may come after.
      ASSERT_FALSE(problems.empty());
      // Only the first failing check is compared; checks that follow from it may fail as well.
      EXPECT_EQ(problems[0]->name, row.failing) << problems[0]->problem;
      EXPECT_NE(problems[0]->problem.find(row.says), std::string::npos) << problems[0]->problem;
      EXPECT_FALSE(problems[0]->fix.empty());
    }

    // The command's exit status and its JSON say the same.
    std::ostringstream out, err;
    // The console's clock gives the same time examine was given, so run() judges the same times.
    CaptureCtl::Console console{out, err, [] { return kNow + 100; }, nullptr, [] { return false; }};
    int status = Doctor::run(store, places, /*asJSON=*/true, console);
    // The exit status and the JSON "problem" member must agree: null with kAllWell, or the name of
    // the first failing check with kProblem.
    EXPECT_EQ(status, *row.failing == '\0' ? Doctor::kAllWell : Doctor::kProblem);
    json::Value result = json::parse(out.str());
    const json::Value* problem = result.find("problem");
    ASSERT_NE(problem, nullptr);
    if (*row.failing == '\0') {
      EXPECT_TRUE(problem->isNull());
    } else {
      ASSERT_TRUE(problem->isString()) << out.str();
      EXPECT_EQ(problem->asString(), row.failing);
    }
  }
}

TEST(Doctor, WhatTheFolderHoldsCannotReachTheTerminal) {
  TempDir dir;
  HookCaptureStore store(dir / "Capture");
  store.setEnabled(true, kNow, false);
  // A version holding escape sequences, a BEL, a newline, a carriage return and the bytes of a
  // bidirectional override, followed by "9".
  connect(store, kNow + 10, std::nullopt, "1.0\x1b]0;owned\x07\x1b[2J\n\r\xe2\x80\xae" "9");
  std::ostringstream out, err;
  CaptureCtl::Console console{out, err, [] { return kNow; }, nullptr, [] { return false; }};
  // Empty places find no receiver, so run() reports a problem whatever the version is.
  EXPECT_EQ(Doctor::run(store, Doctor::Places{}, /*asJSON=*/false, console), Doctor::kProblem);
  const std::string text = out.str();
  // Each run of unprintable characters in the version is expected to become one space.
  EXPECT_NE(text.find("plug-in version 1.0 ]0;owned [2J 9"), std::string::npos) << text;
  for (char c : text) {
    if (c == '\n') continue;
    // Every byte but the newlines run() writes itself must be printable.
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << "control " << int(c) << " in:\n" << text;
  }
  EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos) << "a bidirectional override";
}

TEST(Doctor, CouldNotLook) {
  TempDir dir;
  // A folder on the way that is a loop of links cannot be looked through.
  fs::create_symlink(dir / "loop", dir / "loop");
  // The path goes through a link that points to itself, which is an error other than a missing
  // item, so examine must throw rather than report a missing folder.
  HookCaptureStore store(dir / "loop/Capture");
  EXPECT_THROW(Doctor::examine(store, Doctor::Places{}, kNow), Doctor::CouldNotLook);
  std::ostringstream out, err;
  CaptureCtl::Console console{out, err, [] { return kNow; }, nullptr, [] { return false; }};
  // run() turns that into kCouldNotLook, with a JSON "error" string on out and a note on err.
  EXPECT_EQ(Doctor::run(store, Doctor::Places{}, /*asJSON=*/true, console), Doctor::kCouldNotLook);
  json::Value result = json::parse(out.str());
  ASSERT_NE(result.findString("error"), nullptr) << out.str();
  EXPECT_NE(err.str().find("doctor could not look at"), std::string::npos) << err.str();
}

}  // namespace
}  // namespace tavix
