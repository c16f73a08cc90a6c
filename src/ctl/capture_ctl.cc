#include "ctl/capture_ctl.h"

#include <time.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "ctl/captured_events.h"
#include "identity/app_identity.h"
#include "digest/capture_digest.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/json.h"

namespace tavix::CaptureCtl {
namespace {

constexpr const char* kProgram = "tavix-capturectl";
// Characters of a prompt or tool input shown on one event line.
constexpr size_t kExcerptCharacters = 72;

// A failure explained in this program's words.
class Failure : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The store's file-type check, naming the item that failed it.
void requireKind(const std::string& path, bool directory) {
  try {
    HookCaptureStore::requireRegular(path, directory);
  } catch (const ReviewError& e) {
    throw Failure(path + ": " + e.message());
  }
}

// Whether the capture folder exists. Fails, without changing anything, when
// the folder, "events" or "sessions" is not a real folder (a symbolic link
// to one included), which the store's operations would refuse as well.
bool folderExists(const HookCaptureStore& store) {
  if (!files::linkAttributes(store.root())) return false;
  requireKind(store.root(), /*directory=*/true);
  for (const std::string& folder : {store.eventsDirectory(), store.sessionsDirectory()}) {
    if (files::linkAttributes(folder)) requireKind(folder, /*directory=*/true);
  }
  return true;
}

void requireFolder(const HookCaptureStore& store) {
  if (!folderExists(store)) {
    throw Failure("the capture folder " + store.root() + " does not exist yet (\"" + kProgram +
                  " enable\" creates it)");
  }
}

std::optional<CapturePolicy> readPolicy(const HookCaptureStore& store) {
  try {
    return store.policy();
  } catch (const std::exception& e) {
    throw Failure(store.policyURL() + " could not be read: " + e.what() + " (\"" + kProgram +
                  " enable --new-generation\" replaces it)");
  }
}

// The connection record, read without the lock (records are replaced
// atomically); an unreadable one is reported and treated as none, as the
// receiver does when it next files an event.
std::optional<CaptureConnection> readConnection(const HookCaptureStore& store, Console& console) {
  try {
    return store.read<CaptureConnection>(store.connectionURL());
  } catch (const std::exception& e) {
    console.err << kProgram << ": warning: " << store.connectionURL() << " could not be read: " << e.what() << "\n";
    return std::nullopt;
  }
}

bool hasFiles(const HookCaptureStore& store, const std::string& digest) {
  return files::linkAttributes(store.eventsDirectory() + "/" + digest + ".jsonl").has_value() ||
         files::linkAttributes(store.sessionsDirectory() + "/" + digest + ".json").has_value();
}

bool looksLikeDigest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string plural(int64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

json::Value optionalTime(std::optional<double> at) {
  return at && std::isfinite(*at) ? json::Value::number(*at) : json::Value::null();
}

json::Value optionalText(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value::null();
}

void describeGeneration(const CapturePolicy& policy, std::ostream& out) {
  out << "Generation:     " << policy.generation << ", began " << localTime(policy.enabledAt, true) << "\n";
}

// --- commands -------------------------------------------------------------

int status(const HookCaptureStore& store, bool asJSON, Console& console) {
  requireFolder(store);
  std::optional<CapturePolicy> policy = readPolicy(store);
  std::optional<CaptureConnection> connection = readConnection(store, console);
  CapturedEvents::Totals totals = CapturedEvents::totals(store);

  if (asJSON) {
    json::Value object = json::Value::object({
        {"folder", json::Value::string(store.root())},
        {"enabled", json::Value::boolean(policy && policy->enabled)},
        {"generation", policy ? json::Value::string(policy->generation) : json::Value::null()},
        {"enabledAt", optionalTime(policy ? std::optional<double>(policy->enabledAt) : std::nullopt)},
        {"connectedAt", optionalTime(connection ? std::optional<double>(connection->connectedAt) : std::nullopt)},
        {"lastEventAt", optionalTime(connection ? connection->lastEventAt : std::nullopt)},
        {"lastEvent", optionalText(connection ? connection->lastEvent : std::nullopt)},
        {"pluginVersion", optionalText(connection ? connection->pluginVersion : std::nullopt)},
        {"conversations", json::Value::number(totals.conversations)},
        {"events", json::Value::number(totals.events)},
        {"bytes", json::Value::number(totals.bytes)},
    });
    console.out << json::toString(object) << "\n";
    return kDone;
  }

  std::ostream& out = console.out;
  out << "Capture folder: " << store.root() << "\n";
  if (!policy) {
    out << "Capture:        off (never switched on)\n";
  } else {
    out << "Capture:        " << (policy->enabled ? "on" : "off") << "\n";
    describeGeneration(*policy, out);
  }
  if (!connection) {
    out << "Last handshake: none yet\n";
  } else {
    out << "Last handshake: " << localTime(connection->connectedAt, true) << ", "
        << (connection->pluginVersion ? "plug-in version " + *connection->pluginVersion : "no plug-in version")
        << "\n";
  }
  if (!connection || !connection->lastEventAt) {
    out << "Last event:     none yet\n";
  } else {
    out << "Last event:     " << (connection->lastEvent ? *connection->lastEvent + ", " : "")
        << localTime(*connection->lastEventAt, true) << "\n";
  }
  out << "Captured:       " << plural(totals.conversations, "conversation", "conversations") << ", "
      << plural(totals.events, "event", "events") << ", " << byteSize(totals.bytes) << "\n";
  return kDone;
}

int enable(HookCaptureStore& store, bool newGeneration, Console& console) {
  bool existed = folderExists(store);
  std::optional<CapturePolicy> before;
  if (existed && !newGeneration) before = readPolicy(store);
  // A new generation replaces the policy whatever it holds, but never writes
  // through something that is not a regular file.
  if (existed && newGeneration && files::linkAttributes(store.policyURL())) requireKind(store.policyURL(), false);

  store.setEnabled(true, console.now(), /*keepingGeneration=*/!newGeneration);
  std::optional<CapturePolicy> after = readPolicy(store);
  if (!after) throw Failure(store.policyURL() + " is missing after switching capture on");
  bool wasOn = before && before->enabled && before->generation == after->generation;
  console.out << (wasOn ? "Capture was already on in " : "Capture is on in ") << store.root() << ".\n";
  describeGeneration(*after, console.out);
  return kDone;
}

int disable(HookCaptureStore& store, Console& console) {
  requireFolder(store);
  std::optional<CapturePolicy> before = readPolicy(store);
  store.setEnabled(false, console.now(), /*keepingGeneration=*/true);
  console.out << (before && !before->enabled ? "Capture was already off in " : "Capture is off in ") << store.root()
              << ". What was captured stays.\n";
  return kDone;
}

int clear(HookCaptureStore& store, bool confirmed, Console& console) {
  requireFolder(store);
  readPolicy(store);  // an unreadable policy fails here, before anything is asked or changed
  int64_t count = static_cast<int64_t>(CapturedEvents::conversations(store).size());
  if (!confirmed) {
    std::optional<bool> answer = console.confirm("Remove " + plural(count, "captured conversation", "captured conversations") +
                                                 " from " + store.root() + " and start a new generation?");
    if (!answer) throw Failure("clear removes every captured conversation: pass --yes to confirm it");
    if (!*answer) {
      console.err << "Nothing was cleared.\n";
      return kNo;
    }
  }
  store.clear(console.now());
  std::optional<CapturePolicy> after = readPolicy(store);
  console.out << "Cleared " << plural(count, "conversation", "conversations") << " from " << store.root() << ".\n";
  if (after) {
    describeGeneration(*after, console.out);
    console.out << "Capture stays " << (after->enabled ? "on" : "off") << ".\n";
  }
  return kDone;
}

int deleteConversation(HookCaptureStore& store, const std::string& session, Console& console) {
  requireFolder(store);
  std::string digest = resolveSession(store, session);
  bool present = hasFiles(store, digest);
  store.deleteSession(digest);
  if (present) {
    console.out << "Deleted conversation " << digest << ".\n";
  } else {
    console.out << "No conversation " << digest << " in " << store.root() << "; nothing to delete.\n";
  }
  return kDone;
}

int pluginOlder(const HookCaptureStore& store, const std::string& version, Console& console) {
  std::optional<CaptureConnection> connection;
  if (folderExists(store)) {
    try {
      connection = store.read<CaptureConnection>(store.connectionURL());
    } catch (const std::exception& e) {
      throw Failure(store.connectionURL() + " could not be read: " + e.what());
    }
  }
  if (!connection || !connection->pluginVersion) {
    console.out << "No plug-in version is stored.\n";
    return kNo;
  }
  bool older = connection->pluginIsOlder(version);
  console.out << "The stored plug-in version " << *connection->pluginVersion << (older ? " is" : " is not")
              << " older than " << version << ".\n";
  return older ? kDone : kNo;
}

// Prints event lines, with a heading whenever the conversation changes.
class EventPrinter {
 public:
  EventPrinter(std::ostream& out, bool raw) : out_(out), raw_(raw) {}

  void line(const std::string& digest, std::string_view text) {
    if (raw_) {
      out_ << text << "\n";
      return;
    }
    if (digest != current_) {
      if (!current_.empty()) out_ << "\n";
      out_ << "Conversation " << digest << "\n";
      current_ = digest;
    }
    CapturedEvents::EventSummary event = CapturedEvents::summarise(text, kExcerptCharacters);
    if (!event.readable) {
      out_ << "  (a line that is not a captured event)\n";
      return;
    }
    char columns[128];
    std::snprintf(columns, sizeof columns, "  %-19s  %-21s  %-16s", event.at ? localTime(*event.at).c_str() : "(no time)",
                  event.tool.c_str(), event.hookEvent.empty() ? "-" : event.hookEvent.c_str());
    std::string row = columns;
    if (!event.excerpt.empty()) row += "  " + event.excerpt;
    if (event.asked) row += "  [Tavix asked for the person's message]";
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out_ << row << "\n";
  }

 private:
  std::ostream& out_;
  bool raw_;
  std::string current_;
};

int events(const HookCaptureStore& store, const std::optional<std::string>& session, bool follow, bool raw,
           Console& console) {
  requireFolder(store);
  std::optional<std::string> only;
  if (session) only = resolveSession(store, *session);
  EventPrinter printer(console.out, raw);

  // One reader per conversation file, kept open while following so that new
  // lines are read where the last read stopped.
  std::map<std::string, std::unique_ptr<CapturedEvents::LineReader>> readers;
  auto readAll = [&](const std::vector<CapturedEvents::Conversation>& conversations) {
    for (const CapturedEvents::Conversation& conversation : conversations) {
      if (only && conversation.digest != *only) continue;
      auto& reader = readers[conversation.digest];
      if (reader) {
        // A file that is now shorter than what was read has been removed and
        // filed anew (after clear or delete): read the new one from its start.
        std::optional<files::Attributes> attributes = files::linkAttributes(conversation.path);
        if (attributes && attributes->size < reader->offset()) reader.reset();
      }
      if (!reader) {
        files::Descriptor fd = CapturedEvents::openIfPresent(conversation.path);
        if (!fd.valid()) continue;  // removed since it was listed
        reader = std::make_unique<CapturedEvents::LineReader>(conversation.path, std::move(fd));
      }
      reader->readNew([&](std::string_view text) { printer.line(conversation.digest, text); });
    }
    console.out.flush();
    if (!console.out) throw Failure("couldn't write to standard output");
  };

  std::vector<CapturedEvents::Conversation> listed = CapturedEvents::conversations(store);
  if (!follow && !raw) {
    bool none = only ? std::none_of(listed.begin(), listed.end(), [&](const auto& c) { return c.digest == *only; })
                     : listed.empty();
    if (none && only) console.err << "No conversation " << *only << " in " << store.root() << ".\n";
    if (none && !only) console.err << "No events captured in " << store.root() << " yet.\n";
  }
  readAll(listed);
  if (!follow) return kDone;

  // Newly filed events come in file order per conversation; conversations
  // that appear later are read in the order of their last change.
  while (!console.stopRequested()) {
    std::this_thread::sleep_for(console.pollInterval);
    if (console.stopRequested()) break;
    listed = CapturedEvents::conversations(store);
    std::reverse(listed.begin(), listed.end());  // oldest change first, as they happened
    // Forget the files that are gone (deleted, cleared or pruned).
    for (auto it = readers.begin(); it != readers.end();) {
      bool kept = std::any_of(listed.begin(), listed.end(), [&](const auto& c) { return c.digest == it->first; });
      it = kept ? std::next(it) : readers.erase(it);
    }
    readAll(listed);
  }
  return kDone;
}

}  // namespace

std::string resolveSession(const HookCaptureStore& store, const std::string& keyOrDigest) {
  std::string keyDigest = CaptureDigest::string(keyOrDigest);
  if (!looksLikeDigest(keyOrDigest)) return keyDigest;
  if (hasFiles(store, keyOrDigest) || !hasFiles(store, keyDigest)) return keyOrDigest;
  return keyDigest;
}

std::string localTime(double at, bool withZone) {
  if (!std::isfinite(at)) return "(unknown time)";
  double unix = std::floor(at + clock::kReferenceOffset);
  if (unix < -1e15 || unix > 1e15) return "(unknown time)";
  time_t seconds = static_cast<time_t>(unix);
  tm parts{};
  if (localtime_r(&seconds, &parts) == nullptr) return "(unknown time)";
  char buffer[64];
  size_t length = strftime(buffer, sizeof buffer, withZone ? "%Y-%m-%d %H:%M:%S %Z" : "%Y-%m-%d %H:%M:%S", &parts);
  return std::string(buffer, length);
}

std::string byteSize(int64_t bytes) {
  if (bytes < 1000) return plural(bytes, "byte", "bytes");
  const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = -1;
  while (value >= 1000 && unit < 3) {
    value /= 1000;
    ++unit;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.1f %s", value, units[unit]);
  return buffer;
}

int run(const std::vector<std::string>& arguments, const process::Environment& environment, Console& console) {
  HookCaptureStore store(AppIdentity::captureFolder(environment));

  CLI::App app{"Switches Tavix capture on and off and shows what the receiver, tavix-capture, has captured.",
               kProgram};
  app.require_subcommand(1, 1);
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return std::string(kProgram) + ": " + e.what() + "\nRun \"" + kProgram + " --help\" for more information.\n";
  });
  app.footer(
      "Capture folder: $TESSARY_CAPTURE_ROOT when set, otherwise the folder \"Capture\" in Tavix's support\n"
      "folder; here " + store.root() + ".\n"
      "Run \"" + std::string(kProgram) + " COMMAND --help\" for the options of one command.\n"
      "Exit status: 0 done; 1 no (plugin-older: not older; clear: not confirmed); 2 error, with the\n"
      "capture folder left as it was.");

  CLI::App* statusCommand = app.add_subcommand("status", "Show whether capture is on, the last handshake and event, and how much is captured");
  bool statusJSON = false;
  statusCommand->add_flag("--json", statusJSON,
                          "Print the same as one JSON object; times are seconds since 2001-01-01T00:00:00Z, absent values null");

  CLI::App* enableCommand = app.add_subcommand("enable", "Switch capture on, keeping the current generation (creates the capture folder)");
  bool newGeneration = false;
  enableCommand->add_flag("--new-generation", newGeneration,
                          "Start a new generation: Tavix then checks every conversation's first message afresh");

  CLI::App* disableCommand = app.add_subcommand("disable", "Switch capture off, keeping the generation and what was captured");

  CLI::App* clearCommand = app.add_subcommand("clear", "Remove every captured conversation and start a new generation; capture stays on or off");
  bool yes = false;
  clearCommand->add_flag("-y,--yes", yes, "Do not ask for confirmation (needed when not on a terminal)");

  CLI::App* deleteCommand = app.add_subcommand("delete", "Remove one conversation's events and ask record");
  std::string deleteSession;
  deleteCommand->add_option("session", deleteSession, "The conversation's session key, or its session digest as \"events\" shows it")
      ->required();

  CLI::App* eventsCommand = app.add_subcommand("events", "List the captured events, newest conversation first");
  std::string eventsSession;
  CLI::Option* sessionOption =
      eventsCommand->add_option("-s,--session", eventsSession, "Only this conversation (its session key or session digest)");
  bool follow = false, eventsJSON = false;
  eventsCommand->add_flag("-f,--follow", follow, "Keep printing new events as they are filed, until interrupted");
  eventsCommand->add_flag("--json", eventsJSON, "Print the event lines exactly as they are stored");

  CLI::App* olderCommand = app.add_subcommand(
      "plugin-older", "Exit with 0 when the plug-in version of the last handshake is older than VERSION, 1 when not");
  std::string version;
  olderCommand->add_option("VERSION", version, "The version to compare with, for example 1.10.0")->required();

  if (arguments.empty()) {
    console.err << app.help();
    return kFailed;
  }
  // A word that names no command would otherwise be reported as a missing one.
  if (arguments[0].empty() || arguments[0][0] != '-') {
    try {
      app.get_subcommand(arguments[0]);
    } catch (const CLI::OptionNotFound&) {
      console.err << kProgram << ": unknown command \"" << arguments[0] << "\"\nRun \"" << kProgram
                  << " --help\" for the commands.\n";
      return kFailed;
    }
  }
  std::vector<const char*> argv{kProgram};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    return app.exit(e, console.out, console.err) == 0 ? kDone : kFailed;
  }

  try {
    if (statusCommand->parsed()) return status(store, statusJSON, console);
    if (enableCommand->parsed()) return enable(store, newGeneration, console);
    if (disableCommand->parsed()) return disable(store, console);
    if (clearCommand->parsed()) return clear(store, yes, console);
    if (deleteCommand->parsed()) return deleteConversation(store, deleteSession, console);
    if (eventsCommand->parsed()) {
      std::optional<std::string> session;
      if (sessionOption->count() > 0) session = eventsSession;
      return events(store, session, follow, eventsJSON, console);
    }
    if (olderCommand->parsed()) return pluginOlder(store, version, console);
  } catch (const std::exception& e) {
    console.err << kProgram << ": " << e.what() << "\n";
    return kFailed;
  }
  return kFailed;
}

}  // namespace tavix::CaptureCtl
