#include "ctl/capture_ctl.h"

#include <time.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include "ctl/captured_events.h"
#include "ctl/conversation_names.h"
#include "ctl/conversation_page.h"
#include "ctl/doctor.h"
#include "identity/app_identity.h"
#include "digest/capture_digest.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "json/json.h"
#include "text/unicode_text.h"

namespace tavix::CaptureCtl {
namespace {

constexpr const char* kProgram = "tavix-capturectl";
#ifndef TAVIX_VERSION
#define TAVIX_VERSION "development"
#endif
// Characters of a prompt or tool input shown on one event line when the
// output is not a terminal (on a terminal, the line fits its width instead).
constexpr size_t kExcerptCharacters = 72;
// Digits of a session digest shown to people; more when two conversations
// share them.
constexpr size_t kShortDigest = 8;
// How a person names a conversation, said where a name fits none.
const std::string kHowConversationsAreNamed =
    "A conversation is named by its session key or the key's first 4 or more characters (as the client shows it, "
    "for example in \"claude --resume\"), or by 4 or more leading digits of its digest (as \"" +
    std::string(kProgram) + " events\" shows them).";
// What the store keeps (its retention): said in status and in the help.
constexpr int kKeptConversations = 50;
constexpr int kKeptDays = 7;
// Events shown before following, when --lines is not given.
constexpr size_t kFollowLines = 10;
// The width of the event column: the longest hook event name.
constexpr size_t kKindColumns = 16;

const std::string kNoSessionKeyLabel = "(calls without a session key)";
const std::string kAskedMarker = "[Tavix asked for the person's message]";
const std::string kAskedShort = "[asked]";

// A failure explained in this program's words.
class Failure : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Standard output's reader went away: the output ends there, quietly.
struct ReaderGone {};

// A path or name from the capture folder as a terminal may show it.
std::string shown(std::string_view name) { return CapturedEvents::shownName(name); }

// A text stored in the capture folder (a generation, a plug-in version, an
// event's name), shown as event texts are: on one line, without controls,
// cut when it is long.
std::string field(std::string_view text) { return CapturedEvents::oneLine(text, 200); }

// A message for standard error, each of its lines made safe to show: paths
// in it come from the folder or the environment.
std::string shownMessage(std::string_view message) {
  std::string result;
  for (;;) {
    size_t lf = message.find('\n');
    result += shown(message.substr(0, lf));
    if (lf == std::string_view::npos) return result;
    result += '\n';
    message.remove_prefix(lf + 1);
  }
}

// A JSON string for output: bytes that are not UTF-8 shown as U+FFFD.
json::Value jsonText(std::string_view text) { return json::Value::string(text::repairUtf8(text)); }

// What a person typed, quoted, as it may be shown on a terminal.
std::string typedText(std::string_view typed) { return "\"" + shown(typed) + "\""; }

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
    throw Failure("the capture folder " + shown(store.root()) + " does not exist yet (\"" + kProgram +
                  " enable\" creates it)");
  }
}

std::optional<CapturePolicy> readPolicy(const HookCaptureStore& store) {
  try {
    return store.policy();
  } catch (const std::exception& e) {
    throw Failure(shown(store.policyURL()) + " could not be read: " + shownMessage(e.what()) + " (\"" + kProgram +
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
    console.err << kProgram << ": warning: " << shown(store.connectionURL())
                << " could not be read: " << shownMessage(e.what()) << "\n";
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

json::Value optionalISOTime(std::optional<double> at) {
  std::optional<std::string> text = at ? isoTime(*at) : std::nullopt;
  return text ? json::Value::string(*text) : json::Value::null();
}

json::Value optionalText(const std::optional<std::string>& text) {
  return text ? jsonText(*text) : json::Value::null();
}

void describeGeneration(const CapturePolicy& policy, std::ostream& out) {
  out << "Generation:     " << field(policy.generation) << ", began " << localTime(policy.enabledAt, true) << "\n";
}

// --- commands -------------------------------------------------------------

int status(const HookCaptureStore& store, bool asJSON, Console& console) {
  // A folder that does not exist yet is a state to report, not a failure:
  // capture is off. Both forms say so and exit 0 (a script reads "exists").
  bool exists = folderExists(store);
  std::optional<CapturePolicy> policy = exists ? readPolicy(store) : std::nullopt;
  std::optional<CaptureConnection> connection = exists ? readConnection(store, console) : std::nullopt;
  CapturedEvents::Totals totals = exists ? CapturedEvents::totals(store) : CapturedEvents::Totals{};

  if (asJSON) {
    std::optional<double> enabledAt, connectedAt, lastEventAt;
    if (policy) enabledAt = policy->enabledAt;
    if (connection) {
      connectedAt = connection->connectedAt;
      lastEventAt = connection->lastEventAt;
    }
    json::Value object = json::Value::object({
        {"folder", jsonText(store.root())},
        {"exists", json::Value::boolean(exists)},
        {"enabled", json::Value::boolean(policy && policy->enabled)},
        {"generation", policy ? jsonText(policy->generation) : json::Value::null()},
        {"enabledAt", optionalTime(enabledAt)},
        {"enabledTime", optionalISOTime(enabledAt)},
        {"connectedAt", optionalTime(connectedAt)},
        {"connectedTime", optionalISOTime(connectedAt)},
        {"lastEventAt", optionalTime(lastEventAt)},
        {"lastEventTime", optionalISOTime(lastEventAt)},
        {"lastEvent", optionalText(connection ? connection->lastEvent : std::nullopt)},
        {"pluginVersion", optionalText(connection ? connection->pluginVersion : std::nullopt)},
        {"conversations", json::Value::number(totals.conversations)},
        {"events", json::Value::number(totals.events)},
        {"bytes", json::Value::number(totals.bytes)},
        {"keeps", json::Value::object({{"conversations", json::Value::number(int64_t{kKeptConversations})},
                                       {"days", json::Value::number(int64_t{kKeptDays})}})},
    });
    console.out << CapturedEvents::terminalSafeJSON(json::toString(object)) << "\n";
    return kDone;
  }

  std::ostream& out = console.out;
  out << "Capture folder: " << shown(store.root())
      << (exists ? "" : std::string(" (does not exist yet; \"") + kProgram + " enable\" creates it)") << "\n";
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
        << (connection->pluginVersion ? "plug-in version " + field(*connection->pluginVersion) : "no plug-in version")
        << "\n";
  }
  if (!connection || !connection->lastEventAt) {
    out << "Last event:     none yet\n";
  } else {
    out << "Last event:     " << (connection->lastEvent ? field(*connection->lastEvent) + ", " : "")
        << localTime(*connection->lastEventAt, true) << "\n";
  }
  out << "Captured:       " << plural(totals.conversations, "conversation", "conversations") << ", "
      << plural(totals.events, "event", "events") << ", " << byteSize(totals.bytes) << "\n";
  out << "Kept:           the " << kKeptConversations << " most recent conversations of the last " << kKeptDays
      << " days\n";
  return kDone;
}

// The capture folder's setting when it is empty or a relative path: then
// the folder depends on where the command runs (an empty one is the current
// folder itself), which a person may not have meant.
std::optional<std::string> relativeRoot(const process::Environment& environment) {
  auto setting = environment.find(AppIdentity::kCaptureRootVariable);
  if (setting == environment.end() || setting->second.starts_with('/')) return std::nullopt;
  return setting->second;
}

// Before a command makes the folder a capture folder (owner-only, with
// "policy.json", "events" and "sessions"): when the folder comes from an
// empty or relative setting, names the folder it resolved to and asks. True
// to go on; false when the person said no.
bool confirmResolvedRoot(const HookCaptureStore& store, const process::Environment& environment, bool confirmed,
                         Console& console) {
  std::optional<std::string> setting = relativeRoot(environment);
  if (!setting) return true;
  console.err << AppIdentity::kCaptureRootVariable << " is "
              << (setting->empty() ? "empty, which names the current folder"
                                   : "the relative path " + typedText(*setting) + ", which resolves here")
              << ": the capture folder is " << store.root() << ".\n";
  if (confirmed) return true;
  std::optional<bool> answer = console.confirm("Use " + store.root() +
                                               " as the capture folder (owner-only, with policy.json, events and "
                                               "sessions in it)?");
  if (!answer) {
    throw Failure(std::string("pass --yes to use it, or set ") + AppIdentity::kCaptureRootVariable +
                  " to an absolute path");
  }
  if (!*answer) console.err << "Nothing was changed.\n";
  return *answer;
}

// The folders whose mode a change will make owner-only (0700), each with the
// mode it has now.
std::vector<std::pair<std::string, mode_t>> looseFolders(const HookCaptureStore& store) {
  std::vector<std::pair<std::string, mode_t>> found;
  for (const std::string& folder : {store.root(), store.eventsDirectory(), store.sessionsDirectory()}) {
    std::optional<files::Attributes> attributes = files::linkAttributes(folder);
    if (attributes && attributes->type == files::FileType::Directory && attributes->permissions != 0700) {
      found.emplace_back(folder, attributes->permissions);
    }
  }
  return found;
}

// Says which of those folders the change made owner-only.
void sayTightened(const std::vector<std::pair<std::string, mode_t>>& before, Console& console) {
  for (const auto& [folder, mode] : before) {
    std::optional<files::Attributes> now = files::linkAttributes(folder);
    if (!now || now->permissions != 0700) continue;
    char octal[16];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    console.out << "Made " << folder << " owner-only: its mode was " << octal << ", now 0700.\n";
  }
}

int enable(HookCaptureStore& store, bool newGeneration, bool confirmed, const process::Environment& environment,
           Console& console) {
  bool existed = folderExists(store);
  std::optional<CapturePolicy> before;
  if (existed && !newGeneration) before = readPolicy(store);
  // A new generation replaces the policy whatever it holds, but never writes
  // through something that is not a regular file.
  if (existed && newGeneration && files::linkAttributes(store.policyURL())) requireKind(store.policyURL(), false);
  if (!confirmResolvedRoot(store, environment, confirmed, console)) return kNo;

  std::vector<std::pair<std::string, mode_t>> loose = looseFolders(store);
  store.setEnabled(true, console.now(), /*keepingGeneration=*/!newGeneration);
  std::optional<CapturePolicy> after = readPolicy(store);
  if (!after) throw Failure(store.policyURL() + " is missing after switching capture on");
  bool wasOn = before && before->enabled && before->generation == after->generation;
  console.out << (wasOn ? "Capture was already on in " : "Capture is on in ") << shown(store.root()) << ".\n";
  describeGeneration(*after, console.out);
  sayTightened(loose, console);
  return kDone;
}

int disable(HookCaptureStore& store, bool confirmed, const process::Environment& environment, Console& console) {
  requireFolder(store);
  std::optional<CapturePolicy> before = readPolicy(store);
  if (!confirmResolvedRoot(store, environment, confirmed, console)) return kNo;
  std::vector<std::pair<std::string, mode_t>> loose = looseFolders(store);
  store.setEnabled(false, console.now(), /*keepingGeneration=*/true);
  console.out << (before && !before->enabled ? "Capture was already off in " : "Capture is off in ") << shown(store.root())
              << ". What was captured stays.\n";
  sayTightened(loose, console);
  return kDone;
}

int clear(HookCaptureStore& store, bool confirmed, const process::Environment& environment, Console& console) {
  requireFolder(store);
  readPolicy(store);  // an unreadable policy fails here, before anything is asked or changed
  // Its own question names the folder; this says where it came from.
  confirmResolvedRoot(store, environment, /*confirmed=*/true, console);
  std::vector<std::pair<std::string, mode_t>> loose = looseFolders(store);
  int64_t count = static_cast<int64_t>(CapturedEvents::conversations(store).size());
  if (!confirmed) {
    std::optional<bool> answer = console.confirm("Remove " + plural(count, "captured conversation", "captured conversations") +
                                                 " from " + shown(store.root()) + " and start a new generation?");
    if (!answer) throw Failure("clear removes every captured conversation: pass --yes to confirm it");
    if (!*answer) {
      console.err << "Nothing was cleared.\n";
      return kNo;
    }
  }
  store.clear(console.now());
  std::optional<CapturePolicy> after = readPolicy(store);
  console.out << "Cleared " << plural(count, "conversation", "conversations") << " from " << shown(store.root()) << ".\n";
  if (after) {
    describeGeneration(*after, console.out);
    console.out << "Capture stays " << (after->enabled ? "on" : "off") << ".\n";
  }
  sayTightened(loose, console);
  return kDone;
}

int deleteConversation(HookCaptureStore& store, const std::string& session, Console& console) {
  requireFolder(store);
  std::string digest = CaptureCtl::resolveSession(store, session);
  bool present = hasFiles(store, digest);
  std::vector<std::pair<std::string, mode_t>> loose = looseFolders(store);
  store.deleteSession(digest);
  if (present) {
    console.out << "Deleted conversation " << shown(digest) << ".\n";
  } else {
    console.out << "No conversation " << shown(digest) << " in " << shown(store.root()) << "; nothing to delete.\n";
  }
  sayTightened(loose, console);
  return kDone;
}

int pluginOlder(const HookCaptureStore& store, const std::string& version, Console& console) {
  std::optional<CaptureConnection> connection;
  if (folderExists(store)) {
    try {
      connection = store.read<CaptureConnection>(store.connectionURL());
    } catch (const std::exception& e) {
      throw Failure(shown(store.connectionURL()) + " could not be read: " + shownMessage(e.what()));
    }
  }
  if (!connection || !connection->pluginVersion) {
    console.out << "No plug-in version is stored.\n";
    return kNo;
  }
  bool older = connection->pluginIsOlder(version);
  console.out << "The stored plug-in version " << field(*connection->pluginVersion) << (older ? " is" : " is not")
              << " older than " << shown(version) << ".\n";
  return older ? kDone : kNo;
}

// The capture folder held by descriptor for one operation, with its
// "events" and "sessions" folders; each absent when it is missing.
struct HeldFolder {
  CapturedEvents::FolderReader root, events, sessions;
};

// Opens the capture folder and its sub-folders, refusing any of them that is
// a symbolic link or not a folder.
HeldFolder holdFolder(const HookCaptureStore& store) {
  HeldFolder held;
  held.root = CapturedEvents::FolderReader::openIfPresent(store.root());
  held.events = held.root.openFolderIfPresent("events");
  held.sessions = held.root.openFolderIfPresent("sessions");
  return held;
}

// The names of the conversations the folder knows (event files and ask
// records), each a session digest.
std::set<std::string> knownDigests(const HeldFolder& folder) {
  std::set<std::string> digests;
  for (const CapturedEvents::Conversation& conversation : CapturedEvents::conversations(folder.events)) {
    digests.insert(conversation.digest);
  }
  for (const std::string& name : folder.sessions.names()) {
    if (name.size() == 64 + 5 && name.substr(64) == ".json" && looksLikeDigest(std::string_view(name).substr(0, 64))) {
      digests.insert(name.substr(0, 64));
    }
  }
  return digests;
}


// How many digits of each digest tell it apart from the others: at least
// kShortDigest, more where two share a longer beginning.
std::map<std::string, size_t> shortLengths(const std::vector<std::string>& digests) {
  std::vector<std::string> sorted = digests;
  std::sort(sorted.begin(), sorted.end());
  std::map<std::string, size_t> lengths;
  auto common = [](const std::string& a, const std::string& b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n;
  };
  for (size_t i = 0; i < sorted.size(); ++i) {
    size_t shared = 0;
    if (i > 0) shared = std::max(shared, common(sorted[i], sorted[i - 1]));
    if (i + 1 < sorted.size()) shared = std::max(shared, common(sorted[i], sorted[i + 1]));
    lengths[sorted[i]] = std::min<size_t>(sorted[i].size(), std::max(kShortDigest, shared + 1));
  }
  return lengths;
}

// What a conversation's heading says after its digest.
std::string conversationLabel(const CapturedEvents::FolderReader& events, const std::string& digest,
                              size_t characters) {
  static const std::string noKeyDigest = CaptureDigest::string("");
  if (digest == noKeyDigest) return kNoSessionKeyLabel;
  return CapturedEvents::firstPrompt(events, digest + ".jsonl", characters);
}

// The session key that a conversation's event file holds near its start
// (the first event of a conversation carries it); nothing when it holds none.
std::optional<std::string> storedSessionKey(const CapturedEvents::FolderReader& events, const std::string& digest) {
  // The key comes first in a hook's arguments; a window this size holds the
  // first event's start whatever its prompt.
  constexpr size_t kKeyWindow = 64 * 1024;
  const std::string name = digest + ".jsonl";
  std::optional<CapturedEvents::OpenFile> file = events.openFile(name);
  if (!file) return std::nullopt;
  std::string start(static_cast<size_t>(std::min<int64_t>(file->state.size, kKeyWindow)), '\0');
  size_t got = 0;
  while (got < start.size()) {
    size_t n = CapturedEvents::readAt(file->fd.get(), start.data() + got, start.size() - got,
                                      static_cast<int64_t>(got), events.pathOf(name));
    if (n == 0) break;
    got += n;
  }
  start.resize(got);
  return ConversationNames::sessionKeyIn(start, digest);
}

// The session digest of the conversation that `name` stands for. Fails with
// a message that repeats the name and says why when it stands for none or
// for several. For a follower (`mayWait`), a name that fits no conversation
// is the session key of one still to come, which `notes` is told.
std::string resolveConversation(const HookCaptureStore& store, const HeldFolder& folder, const std::string& name,
                                bool mayWait, std::ostream* notes) {
  using Kind = ConversationNames::Resolution::Kind;
  const std::set<std::string> known = knownDigests(folder);
  std::map<std::string, std::optional<std::string>> keys;  // read once per conversation
  auto keyOf = [&](const std::string& digest) -> std::optional<std::string> {
    auto [it, added] = keys.try_emplace(digest);
    if (added) it->second = storedSessionKey(folder.events, digest);
    return it->second;
  };
  const ConversationNames::Resolution found = ConversationNames::resolve(name, known, keyOf);
  if (found.kind == Kind::Found) return found.digest;

  std::map<std::string, size_t> lengths = shortLengths(std::vector<std::string>(known.begin(), known.end()));
  auto shortDigest = [&](const std::string& digest) {
    return digest.substr(0, std::max(lengths[digest], std::min<size_t>(name.size() + 1, 64)));
  };
  const std::string noConversation = "no conversation in " + shown(store.root()) + " is named " + typedText(name);
  switch (found.kind) {
    case Kind::Found:
      break;
    case Kind::NotFound:
    case Kind::TooShort:
      if (mayWait && !name.empty() && found.candidates.empty()) {
        if (notes != nullptr) {
          *notes << kProgram << ": no conversation is named " << typedText(name)
                 << " yet; waiting for one with that session key\n";
        }
        return CaptureDigest::string(name);
      }
      if (found.kind == Kind::TooShort) {
        const bool hexadecimal = name.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        const std::string shortest = std::to_string(ConversationNames::kShortestBeginning);
        std::string message = noConversation + (hexadecimal ? ": a digest prefix needs at least " + shortest + " digits"
                                                            : ": the beginning of a session key needs at least " +
                                                                  shortest + " characters");
        if (!found.candidates.empty()) {
          message += " (" + typedText(name) + " begins ";
          for (size_t i = 0; i < found.candidates.size(); ++i) {
            message += (i == 0 ? "" : i + 1 == found.candidates.size() ? " and " : ", ") +
                       shortDigest(found.candidates[i]);
          }
          message += ")";
        }
        throw Failure(message);
      }
      throw Failure(noConversation + ".\n" + kHowConversationsAreNamed);
    case Kind::Ambiguous: {
      std::string message = typedText(name) + " is ambiguous; it begins the session key or digest of " +
                            std::to_string(found.candidates.size()) + " conversations:";
      for (const std::string& digest : found.candidates) {
        std::string label = conversationLabel(folder.events, digest, kExcerptCharacters);
        std::optional<std::string> key = found.byKey.count(digest) ? keyOf(digest) : std::nullopt;
        message += "\n  " + shown(shortDigest(digest)) + (key ? "  session " + typedText(*key) : "") +
                   (label.empty() ? "" : "  " + label);
      }
      throw Failure(message);
    }
  }
  throw Failure(noConversation);
}

// Prints events for people: a column heading once, a heading whenever the
// conversation changes, one row per event, each fitted to the terminal.
class EventPrinter {
 public:
  explicit EventPrinter(Console& console) : console_(console) {}

  // The "events" folder that headings read a conversation's first prompt
  // from: the one held for the current listing or poll.
  void readFrom(const CapturedEvents::FolderReader& events) { events_ = &events; }

  // The conversations whose headings are shown, so that each heading's
  // abbreviated digest is unique among them.
  void know(const std::vector<CapturedEvents::Conversation>& conversations) {
    std::vector<std::string> digests;
    for (const auto& conversation : conversations) digests.push_back(conversation.digest);
    know(digests);
  }
  void know(const std::vector<std::string>& digests) {
    for (const auto& [digest, length] : shortLengths(digests)) {
      size_t& known = shortLength_[digest];
      known = std::max(known, length);
    }
  }

  void event(const std::string& digest, const CapturedEvents::EventSummary& event) {
    std::ostream& out = console_.out;
    if (!headed_) {
      out << fit("  " + pad("TIME", 19) + "  " + pad("EVENT", kKindColumns) + "  WHAT") << "\n";
      headed_ = true;
    }
    if (digest != current_) {
      if (!current_.empty()) out << "\n";
      size_t length = shortLength_.count(digest) ? shortLength_[digest] : kShortDigest;
      std::string heading = "Conversation " + shown(digest.substr(0, length));
      auto known = labels_.find(digest);
      if (known == labels_.end()) {
        std::string label = events_ == nullptr ? std::string()
                            : conversationLabel(*events_, digest, console_.width > 0 ? console_.width : kExcerptCharacters);
        // Not kept while empty: a conversation followed from its start gets
        // its prompt a moment later.
        if (label.empty()) known = labels_.end(); else known = labels_.emplace(digest, label).first;
      }
      std::string label = known == labels_.end() ? std::string() : known->second;
      if (!label.empty()) heading += ": " + label;
      out << fit(heading) << "\n";
      current_ = digest;
    }
    std::string prefix = "  " + pad(event.at ? localTime(*event.at) : "(no time)", 19) + "  " +
                         pad(CapturedEvents::fitColumns(event.kind, kKindColumns), kKindColumns);
    std::string marker = event.asked ? kAskedMarker : "";
    std::string excerpt = event.excerpt;
    if (console_.width > 0) {
      size_t used = text::displayWidth(prefix) + 2;
      // The long marker only where it leaves room for a useful excerpt.
      if (event.asked && (used + 2 + marker.size() + 20 > console_.width)) marker = kAskedShort;
      size_t markerColumns = marker.empty() ? 0 : marker.size() + 2;
      size_t room = console_.width > used + markerColumns ? console_.width - used - markerColumns : 0;
      excerpt = CapturedEvents::fitColumns(excerpt, room);
    }
    std::string row = prefix;
    if (!excerpt.empty()) row += "  " + excerpt;
    if (!marker.empty()) row += "  " + marker;
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out << fit(row) << "\n";
  }

 private:
  // Pads to `columns` terminal columns.
  static std::string pad(const std::string& text, size_t columns) {
    size_t width = text::displayWidth(text);
    return width >= columns ? text : text + std::string(columns - width, ' ');
  }
  std::string fit(const std::string& line) const {
    return console_.width > 0 ? CapturedEvents::fitColumns(line, console_.width) : line;
  }

  Console& console_;
  const CapturedEvents::FolderReader* events_ = nullptr;
  std::map<std::string, size_t> shortLength_;
  std::map<std::string, std::string> labels_;  // read once per conversation
  std::string current_;
  bool headed_ = false;
};

// Writes one event for scripts: the conversation's digest (its file's name,
// escaped as any string), the time in ISO 8601 and the stored line, whose
// value is unchanged (terminalSafeJSON changes only how it is written).
void printJSON(std::ostream& out, const std::string& digest, std::optional<double> at, std::string_view line) {
  std::optional<std::string> time = at ? isoTime(*at) : std::nullopt;
  std::string record = "{\"session\":";
  json::writeString(text::repairUtf8(digest), record, /*escapeSlash=*/false);
  record += ",\"time\":";
  record += time ? "\"" + *time + "\"" : std::string("null");
  record += ",\"event\":";
  record += line;
  record += "}";
  out << CapturedEvents::terminalSafeJSON(record) << "\n";
}

struct EventsOptions {
  std::optional<std::string> session;
  bool follow = false;
  bool json = false;
  bool noPager = false;
  std::optional<size_t> lines;
  std::optional<std::string> since;
};

// One event read from a file, held until it is known to be among those shown.
struct HeldEvent {
  std::string digest;
  size_t conversation;  // the conversation's place in the listing, newest first
  size_t sequence;      // its place in its file
  std::string line;
  json::Value parsed;
  double at;
};

void checkOutput(Console& console) {
  console.out.flush();
  if (console.out) return;
  if (console.readerGone()) throw ReaderGone{};
  throw Failure("couldn't write to standard output");
}

int events(const HookCaptureStore& store, const EventsOptions& options, Console& console) {
  // The folder is held by descriptor for the listing, and again for each
  // look of a follower.
  HeldFolder folder = holdFolder(store);
  if (!folder.root.present() && !options.follow) requireFolder(store);
  std::optional<std::string> only;
  // Without a folder there is nothing to name yet: the wait for the folder
  // is the one note.
  if (options.session) {
    only = resolveConversation(store, folder, *options.session, options.follow,
                               folder.root.present() ? &console.err : nullptr);
  }
  std::optional<double> since;
  if (options.since) {
    since = parseTime(*options.since, console.now());
    if (!since) {
      throw Failure("--since: \"" + *options.since +
                    "\" is neither a time (such as \"2025-03-04 10:00\" or \"10:00\") nor a duration (such as \"1h\")");
    }
  }
  if (!folder.root.present()) {
    // A follower waits for the folder, as tail -F waits for a file: it says
    // so once, looks again at every poll, and says when the folder is there.
    // Each note is written whole, in one piece.
    console.err << std::string(kProgram) + ": the capture folder " + shown(store.root()) +
                       " does not exist yet; waiting for it (\"" + kProgram + " enable\" creates it)\n";
    for (;;) {
      if (console.stopRequested()) return kDone;
      std::this_thread::sleep_for(console.pollInterval);
      if (console.stopRequested()) return kDone;
      folder = holdFolder(store);
      if (folder.root.present()) break;
    }
    console.err << std::string(kProgram) + ": the capture folder " + shown(store.root()) + " has appeared; following it\n";
  }
  const size_t limit = options.lines ? *options.lines : options.follow ? kFollowLines : SIZE_MAX;
  EventPrinter printer(console);
  printer.readFrom(folder.events);
  int64_t skipped = 0;

  auto show = [&](const std::string& digest, std::string_view line, const json::Value& parsed,
                  std::optional<double> at) {
    if (options.json) {
      printJSON(console.out, digest, at, line);
    } else {
      printer.event(digest, CapturedEvents::summarise(parsed, console.width > 0 ? 400 : kExcerptCharacters));
    }
  };
  // Parses a line; a line that is not a whole event (torn by a writer that
  // was killed) is counted and passed over.
  auto parse = [&](std::string_view line, json::Value& parsed) {
    try {
      parsed = json::parse(line);
    } catch (const std::exception&) {
      ++skipped;
      return false;
    }
    if (!parsed.isObject()) {
      ++skipped;
      return false;
    }
    return true;
  };
  auto timeOf = [](const json::Value& parsed) {
    const json::Value* at = parsed.find("at");
    std::optional<double> value = at ? at->asDouble() : std::nullopt;
    return value && std::isfinite(*value) ? std::optional<double>(*value) : std::nullopt;
  };
  auto wanted = [&](std::optional<double> at) { return !since || (at && *at >= *since); };

  std::vector<CapturedEvents::Conversation> listed = CapturedEvents::conversations(folder.events);
  if (only) {
    std::erase_if(listed, [&](const auto& c) { return c.digest != *only; });
  }
  printer.know(listed);
  if (!options.follow && !options.json && listed.empty()) {
    if (only) console.err << "No conversation " << shown(*only) << " in " << shown(store.root()) << ".\n";
    if (!only) console.err << "No events captured in " << shown(store.root()) << " yet.\n";
  }
  if (!options.follow && !options.noPager) console.page();

  // Where reading each conversation's file stands, by file name, and the
  // follower's last look that found the file. Files are opened one at a
  // time, only while they are read; a follower reads on from where the last
  // read stopped.
  struct Followed {
    CapturedEvents::EventCursor cursor;
    std::string digest;
    uint64_t seen = 0;
  };
  std::map<std::string, Followed, std::less<>> cursors;
  uint64_t look = 0;
  auto cursorFor = [&](const CapturedEvents::Conversation& conversation) -> CapturedEvents::EventCursor& {
    Followed& followed = cursors[conversation.name];
    followed.digest = conversation.digest;
    followed.seen = look;
    return followed.cursor;
  };
  // Shows the lines filed in a conversation since its last read.
  auto showNew = [&](const CapturedEvents::FolderReader& events,
                     const CapturedEvents::Conversation& conversation) -> const CapturedEvents::EventCursor& {
    CapturedEvents::EventCursor& cursor = cursorFor(conversation);
    cursor.readNew(events, conversation, [&](std::string_view line) {
      json::Value parsed;
      if (!parse(line, parsed)) return;
      std::optional<double> at = timeOf(parsed);
      if (wanted(at)) show(conversation.digest, line, parsed, at);
    });
    return cursor;
  };

  if (limit == SIZE_MAX) {
    // Everything (since a time): straight through, newest conversation first.
    for (const CapturedEvents::Conversation& conversation : listed) {
      const CapturedEvents::EventCursor& cursor = showNew(folder.events, conversation);
      if (!options.follow && cursor.insideLine()) ++skipped;
      checkOutput(console);
      // Ctrl-C ends a long listing as it would without the stop handler.
      if (!options.follow && console.stopRequested()) throw Interrupted{};
    }
  } else {
    // The last `limit` events of all the conversations, by the time they were
    // filed: each file keeps at most that many, then the newest win.
    std::vector<HeldEvent> held;
    for (size_t index = 0; index < listed.size(); ++index) {
      const CapturedEvents::Conversation& conversation = listed[index];
      CapturedEvents::EventCursor& cursor = cursorFor(conversation);
      std::deque<HeldEvent> last;
      size_t sequence = 0;
      cursor.readNew(folder.events, conversation, [&](std::string_view line) {
        json::Value parsed;
        if (!parse(line, parsed)) return;
        std::optional<double> at = timeOf(parsed);
        if (!wanted(at) || limit == 0) return;
        last.push_back({conversation.digest, index, sequence++, std::string(line), std::move(parsed),
                        at.value_or(-std::numeric_limits<double>::infinity())});
        if (last.size() > limit) last.pop_front();
      });
      if (!options.follow && cursor.insideLine()) ++skipped;
      std::move(last.begin(), last.end(), std::back_inserter(held));
    }
    auto byTime = [](const HeldEvent& a, const HeldEvent& b) {
      if (a.at != b.at) return a.at < b.at;
      if (a.conversation != b.conversation) return a.conversation > b.conversation;
      return a.sequence < b.sequence;
    };
    std::stable_sort(held.begin(), held.end(), byTime);
    if (held.size() > limit) held.erase(held.begin(), held.end() - static_cast<ptrdiff_t>(limit));
    if (!options.follow) {
      // Grouped as without a limit: newest conversation first, file order.
      std::stable_sort(held.begin(), held.end(), [](const HeldEvent& a, const HeldEvent& b) {
        if (a.conversation != b.conversation) return a.conversation < b.conversation;
        return a.sequence < b.sequence;
      });
    }
    for (const HeldEvent& event : held) {
      show(event.digest, event.line, event.parsed, timeOf(event.parsed));
    }
    checkOutput(console);
  }

  if (options.follow) {
    // Each look holds the folder anew, lists it and compares each file's
    // identity, size and time with what was read: a file that did not change
    // is not opened, and costs its listing and one fstatat. Newly filed
    // events come in file order per conversation; conversations that changed
    // are read in the order of their last change.
    folder = HeldFolder{};
    const std::string onlyName = only ? *only + ".jsonl" : std::string();
    while (!console.stopRequested()) {
      std::this_thread::sleep_for(console.pollInterval);
      if (console.stopRequested()) break;
      ++look;
      CapturedEvents::FolderReader events =
          CapturedEvents::FolderReader::openIfPresent(store.root()).openFolderIfPresent("events");
      printer.readFrom(events);
      std::vector<CapturedEvents::Conversation> changed;
      bool appeared = false;
      CapturedEvents::forEachEventFile(events, [&](std::string_view name, const CapturedEvents::ItemState& state) {
        if (only && name != onlyName) return;
        auto followed = cursors.find(name);
        if (followed != cursors.end()) {
          followed->second.seen = look;
          if (followed->second.cursor.unchanged(state)) return;
        } else {
          appeared = true;
        }
        changed.push_back(CapturedEvents::conversation(events, name, state));
      });
      // Forget the files that are gone (deleted, cleared or pruned): one
      // filed anew under the same name is read from its start.
      std::erase_if(cursors, [&](const auto& followed) { return followed.second.seen != look; });
      if (appeared && !options.json) {
        std::vector<std::string> digests;
        for (const auto& [name, followed] : cursors) digests.push_back(followed.digest);
        for (const CapturedEvents::Conversation& conversation : changed) digests.push_back(conversation.digest);
        printer.know(digests);
      }
      std::sort(changed.begin(), changed.end(), [](const auto& a, const auto& b) {
        if (a.modified != b.modified) return a.modified < b.modified;  // oldest change first, as they happened
        return a.digest > b.digest;
      });
      for (const CapturedEvents::Conversation& conversation : changed) showNew(events, conversation);
      checkOutput(console);
    }
  }
  checkOutput(console);
  if (skipped > 0) {
    console.err << kProgram << ": skipped " << plural(skipped, "line", "lines")
                << " that " << (skipped == 1 ? "is" : "are")
                << " not a whole event (left by a writer that was interrupted while filing)\n";
  }
  return kDone;
}

// Writes the conversations as one HTML page, to standard output or to a
// file that is replaced whole once the page is complete. Without names, every
// conversation, newest first; each is named as "events" names it.
int page(const HookCaptureStore& store, const std::vector<std::string>& sessions, const std::string& outputFile,
         Console& console) {
  // The folder is held by descriptor while the page is made: every event
  // file is listed and read through it, and a link is never followed.
  HeldFolder folder = holdFolder(store);
  if (!folder.root.present()) requireFolder(store);
  std::vector<CapturedEvents::Conversation> listed = CapturedEvents::conversations(folder.events);
  std::vector<CapturedEvents::Conversation> shown;
  if (sessions.empty()) shown = listed;
  for (const std::string& session : sessions) {
    std::string digest = resolveConversation(store, folder, session, /*mayWait=*/false, nullptr);
    auto found = std::find_if(listed.begin(), listed.end(), [&](const auto& c) { return c.digest == digest; });
    if (found == listed.end()) throw Failure("no events of the conversation " + session + " in " + store.root());
    if (std::none_of(shown.begin(), shown.end(), [&](const auto& c) { return c.digest == digest; })) {
      shown.push_back(*found);
    }
  }
  std::vector<std::string> digests;
  for (const auto& conversation : listed) digests.push_back(conversation.digest);
  std::map<std::string, size_t> lengths = shortLengths(digests);
  std::vector<ConversationPage::Entry> entries;
  for (const auto& conversation : shown) {
    entries.push_back({conversation, conversation.digest.substr(0, lengths[conversation.digest]),
                       conversationLabel(folder.events, conversation.digest, 200)});
  }
  ConversationPage::Options options;
  options.now = console.now();
  options.folder = store.root();
  // Ctrl-C ends a long page at the next piece; a file is then not replaced.
  if (outputFile.empty()) {
    ConversationPage::write(folder.events, entries, options, [&](std::string_view bytes) {
      if (console.stopRequested()) throw Interrupted{};
      console.out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!console.out) checkOutput(console);
    });
    return kDone;
  }
  int64_t events = 0;
  files::atomicWritePrivateStreamed(outputFile, [&](const std::function<void(std::string_view)>& write) {
    events = ConversationPage::write(folder.events, entries, options, [&](std::string_view bytes) {
      if (console.stopRequested()) throw Interrupted{};
      write(bytes);
    });
  });
  console.err << "Wrote " << plural(static_cast<int64_t>(entries.size()), "conversation", "conversations") << ", "
              << plural(events, "event", "events") << ", to " << outputFile << ".\n";
  return kDone;
}

// The edit distance between two words, for "did you mean".
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string resolveSession(const HookCaptureStore& store, const std::string& name) {
  return resolveConversation(store, holdFolder(store), name, /*mayWait=*/false, nullptr);
}

std::optional<std::string> isoTime(double at) {
  if (!std::isfinite(at) || at < -1e15 || at > 1e15) return std::nullopt;
  // The whole seconds and the milliseconds, cut (never rounded up, so that
  // the time shown is never later than the one stored and "--since" with it
  // includes the event). A time at or after 2001 is cut from the shortest
  // decimal text of the number, as the store writes it: 0.123 stays .123,
  // though the double closest to it is a little less.
  double whole = std::floor(at);
  int64_t milliseconds = 0;
  if (at >= 0) {
    char text[64];
    auto [end, error] = std::to_chars(text, text + sizeof text, at, std::chars_format::fixed);
    if (error != std::errc()) return std::nullopt;
    std::string_view written(text, static_cast<size_t>(end - text));
    size_t point = written.find('.');
    std::string fraction = point == std::string_view::npos ? std::string() : std::string(written.substr(point + 1));
    fraction.resize(3, '0');
    milliseconds = std::stoi(fraction.substr(0, 3));
  } else {
    milliseconds = std::min<int64_t>(999, static_cast<int64_t>(std::floor((at - whole) * 1000)));
  }
  time_t seconds = static_cast<time_t>(whole + clock::kReferenceOffset);
  tm parts{};
  if (gmtime_r(&seconds, &parts) == nullptr) return std::nullopt;
  if (parts.tm_year + 1900 < 0 || parts.tm_year + 1900 > 9999) return std::nullopt;
  char buffer[64];
  size_t length = strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(buffer + length, sizeof buffer - length, ".%03dZ", static_cast<int>(milliseconds));
  return std::string(buffer);
}

namespace {

// Reads a run of digits at `i`; nothing when there is none.
std::optional<int> digitsAt(std::string_view text, size_t& i, size_t count) {
  if (i + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t k = 0; k < count; ++k) {
    char c = text[i + k];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  i += count;
  return value;
}

std::optional<double> parseDuration(std::string_view text, double now) {
  constexpr std::string_view ago = " ago";
  if (text.size() > ago.size() && text.substr(text.size() - ago.size()) == ago) text.remove_suffix(ago.size());
  struct Unit {
    std::string_view name;
    double seconds;
  };
  static constexpr Unit units[] = {{"weeks", 604800}, {"week", 604800}, {"w", 604800}, {"days", 86400},
                                   {"day", 86400},    {"d", 86400},     {"hours", 3600}, {"hour", 3600},
                                   {"h", 3600},       {"minutes", 60},  {"minute", 60},  {"min", 60},
                                   {"m", 60},         {"seconds", 1},   {"second", 1},   {"sec", 1},
                                   {"s", 1}};
  double total = 0;
  size_t i = 0;
  bool any = false;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == start || i - start > 9) return std::nullopt;
    double amount = std::stod(std::string(text.substr(start, i - start)));
    while (i < text.size() && text[i] == ' ') ++i;
    const Unit* found = nullptr;
    for (const Unit& unit : units) {
      if (text.substr(i, unit.name.size()) == unit.name) {
        size_t end = i + unit.name.size();
        if (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) continue;
        found = &unit;
        break;
      }
    }
    if (found == nullptr) return std::nullopt;
    i += found->name.size();
    total += amount * found->seconds;
    any = true;
  }
  if (!any) return std::nullopt;
  return now - total;
}

// Local midnight `daysBack` days before `now`.
double localMidnight(double now, int daysBack) {
  time_t seconds = static_cast<time_t>(std::floor(now + clock::kReferenceOffset));
  tm parts{};
  localtime_r(&seconds, &parts);
  parts.tm_mday -= daysBack;
  parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
  parts.tm_isdst = -1;
  return static_cast<double>(mktime(&parts)) - clock::kReferenceOffset;
}

}  // namespace

std::optional<double> parseTime(std::string_view text, double now) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  if (text == "today") return localMidnight(now, 0);
  if (text == "yesterday") return localMidnight(now, 1);
  if (text == "now") return now;
  if (std::optional<double> before = parseDuration(text, now)) return before;

  tm parts{};
  size_t i = 0;
  bool withDate = false;
  std::string_view fraction;  // digits after the seconds' decimal point
  if (text.size() >= 10 && text[4] == '-' && text[7] == '-') {
    auto year = digitsAt(text, i, 4);
    ++i;
    auto month = digitsAt(text, i, 2);
    ++i;
    auto day = digitsAt(text, i, 2);
    if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
    parts.tm_year = *year - 1900;
    parts.tm_mon = *month - 1;
    parts.tm_mday = *day;
    withDate = true;
    if (i < text.size()) {
      if (text[i] != ' ' && text[i] != 'T') return std::nullopt;
      ++i;
    }
  } else {
    time_t seconds = static_cast<time_t>(std::floor(now + clock::kReferenceOffset));
    localtime_r(&seconds, &parts);
  }
  parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
  if (i < text.size()) {
    auto hour = digitsAt(text, i, 2);
    if (!hour || i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    auto minute = digitsAt(text, i, 2);
    if (!minute || *hour > 23 || *minute > 59) return std::nullopt;
    parts.tm_hour = *hour;
    parts.tm_min = *minute;
    if (i < text.size() && text[i] == ':') {
      ++i;
      auto second = digitsAt(text, i, 2);
      if (!second || *second > 60) return std::nullopt;
      parts.tm_sec = *second;
      // A fraction of a second, as the JSON output writes times.
      if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
        size_t start = ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
        if (i == start || i - start > 9) return std::nullopt;
        fraction = text.substr(start, i - start);
      }
    }
  } else if (!withDate) {
    return std::nullopt;
  }
  // The whole seconds and the fraction as one decimal number, read as the
  // double closest to it: the time an event's "at" holds when the fraction
  // is the one shown for it.
  auto withFraction = [&](double seconds) -> double {
    if (fraction.empty()) return seconds;
    if (seconds < 0) return seconds + std::stod("0." + std::string(fraction));
    return std::stod(std::to_string(static_cast<int64_t>(seconds)) + "." + std::string(fraction));
  };
  // A zone: "Z" or "+HH:MM" / "-HH:MM" (with a date only); else local time.
  if (i < text.size()) {
    if (!withDate) return std::nullopt;
    int offset = 0;
    if (text[i] == 'Z' && i + 1 == text.size()) {
      ++i;
    } else if (text[i] == '+' || text[i] == '-') {
      int sign = text[i] == '-' ? -1 : 1;
      ++i;
      auto hours = digitsAt(text, i, 2);
      if (i < text.size() && text[i] == ':') ++i;
      auto minutes = digitsAt(text, i, 2);
      if (!hours || !minutes || i != text.size()) return std::nullopt;
      offset = sign * (*hours * 3600 + *minutes * 60);
    } else {
      return std::nullopt;
    }
    return withFraction(static_cast<double>(timegm(&parts)) - offset - clock::kReferenceOffset);
  }
  parts.tm_isdst = -1;
  return withFraction(static_cast<double>(mktime(&parts)) - clock::kReferenceOffset);
}

std::string wrapText(std::string_view text, size_t width) {
  std::string out;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    bool ended = lf != std::string_view::npos;
    if (width == 0 || text::displayWidth(line) <= width) {
      out.append(line);
      if (ended) out += '\n';
      continue;
    }
    // Continuation lines start under the description: after the first run of
    // two or more spaces that follows the line's first word; else under the
    // line's own indentation.
    size_t indent = line.find_first_not_of(' ');
    if (indent == std::string_view::npos) indent = 0;
    size_t gap = line.find("  ", indent);
    size_t hanging = indent;
    if (gap != std::string_view::npos) {
      size_t start = line.find_first_not_of(' ', gap);
      if (start != std::string_view::npos && start + 20 < width) hanging = start;
    }
    if (hanging + 20 >= width) hanging = 0;
    std::string current(line.substr(0, indent));
    size_t currentWidth = indent;
    size_t i = indent;
    bool lineHasWord = false;
    while (i < line.size()) {
      size_t wordEnd = line.find(' ', i);
      if (wordEnd == std::string_view::npos) wordEnd = line.size();
      std::string_view word = line.substr(i, wordEnd - i);
      size_t nextStart = line.find_first_not_of(' ', wordEnd);
      if (nextStart == std::string_view::npos) nextStart = line.size();
      std::string_view spaces = line.substr(wordEnd, nextStart - wordEnd);
      size_t wordWidth = text::displayWidth(word);
      if (lineHasWord && currentWidth + wordWidth > width) {
        while (!current.empty() && current.back() == ' ') current.pop_back();
        out += current + "\n";
        current.assign(hanging, ' ');
        currentWidth = hanging;
      }
      current.append(word);
      currentWidth += wordWidth;
      if (!spaces.empty()) {
        current.append(spaces);
        currentWidth += spaces.size();
      }
      lineHasWord = true;
      i = nextStart;
    }
    while (!current.empty() && current.back() == ' ') current.pop_back();
    out += current;
    if (ended) out += '\n';
  }
  return out;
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

namespace {

// A command line that the program cannot take, in its own words. `command`
// is the command at hand ("" before one), whose help the message points to.
class UsageError : public std::runtime_error {
 public:
  UsageError(std::string command, const std::string& message)
      : std::runtime_error(message), command_(std::move(command)) {}
  const std::string& command() const { return command_; }

 private:
  std::string command_;
};

// Where to read more after a usage error.
std::string helpPointer(const std::string& command) {
  if (command.empty()) return std::string("Run \"") + kProgram + " --help\" for the commands.";
  return std::string("Run \"") + kProgram + " help " + command + "\" for the options of " + command + ".";
}

bool isHelpWord(std::string_view word) { return word == "-h" || word == "--help" || word == "--help-all"; }

// An option's names as a person reads them: "-n, --lines".
std::string optionNames(const CLI::Option* option) {
  std::string names;
  for (const std::string& name : option->get_snames()) names += (names.empty() ? "-" : ", -") + name;
  for (const std::string& name : option->get_lnames()) names += (names.empty() ? "--" : ", --") + name;
  return names;
}

// The option of `app` that a word names: "-n", "--lines" (without "=value").
CLI::Option* findOption(CLI::App* app, std::string_view word) {
  for (CLI::Option* option : app->get_options()) {
    if (word.starts_with("--")) {
      for (const std::string& name : option->get_lnames()) {
        if (word.substr(2) == name) return option;
      }
    } else if (word.size() == 2 && word[0] == '-') {
      for (const std::string& name : option->get_snames()) {
        if (word.substr(1) == name) return option;
      }
    }
  }
  return nullptr;
}

// Checks a command line against the options and arguments the program
// takes, so that every mistake is explained in this program's words (the
// parser then only reads what is known to be right). `top` is the program,
// `command` the command at hand (nullptr before one).
void checkArguments(const std::vector<std::string>& arguments, size_t first, CLI::App* top, CLI::App* command) {
  const std::string commandName = command ? command->get_name() : "";
  CLI::App* app = command ? command : top;
  auto fail = [&](const std::string& message) {
    throw UsageError(commandName, (command ? commandName + ": " : "") + message);
  };
  std::vector<CLI::Option*> positionals = app->get_options([](CLI::Option* o) { return o->get_positional() && !o->nonpositional(); });
  size_t positionalCount = 0;
  bool onlyPositionals = false;
  for (size_t i = first; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (!onlyPositionals && word == "--") {
      onlyPositionals = true;
      continue;
    }
    if (!onlyPositionals && word.size() > 1 && word[0] == '-') {
      const bool isLong = word.starts_with("--");
      const size_t equals = isLong ? word.find('=') : std::string::npos;
      const std::string name = isLong ? word.substr(0, equals) : word.substr(0, 2);
      CLI::Option* option = findOption(app, name);
      if (option == nullptr) {
        std::string message = "unknown option " + typedText(word.substr(0, equals));
        // Near misses among this command's options; before a command, the
        // commands that have it.
        std::vector<std::string> near;
        for (CLI::Option* known : app->get_options()) {
          for (const std::string& longName : known->get_lnames()) {
            std::string candidate = "--" + longName;
            bool prefix = isLong && name.size() > 3 && candidate.starts_with(name);
            if (isLong && (editDistance(name, candidate) <= 2 || prefix)) near.push_back(candidate);
          }
        }
        if (!near.empty()) message += "; did you mean " + typedText(near.front()) + "?";
        if (!command) {
          std::vector<std::string> owners;
          for (CLI::App* sub : top->get_subcommands(std::function<bool(CLI::App*)>{})) {
            if (findOption(sub, name)) owners.push_back(sub->get_name());
          }
          if (!owners.empty()) {
            message += ", which is an option of ";
            for (size_t k = 0; k < owners.size(); ++k) {
              message += (k == 0 ? "" : k + 1 == owners.size() ? " and " : ", ") + owners[k];
            }
            message += ": give it after the command, as in \"" + std::string(kProgram) + " " + owners.front() + " " +
                       name + "\"";
          }
        }
        fail(message);
      }
      const bool isFlag = option->get_expected_max() == 0;
      if (isFlag) {
        if (equals != std::string::npos) fail(typedText(name) + " takes no value");
        // Short flags may share one dash ("-fy"); each must be a flag here.
        for (size_t k = 2; !isLong && k < word.size(); ++k) {
          CLI::Option* next = findOption(app, std::string("-") + word[k]);
          if (next == nullptr) fail("unknown option " + typedText(std::string("-") + word[k]) + " in " + typedText(word));
          if (next->get_expected_max() != 0) {
            fail(typedText(std::string("-") + word[k]) + " takes a value and cannot share a dash with " +
                 typedText(name));
          }
        }
        continue;
      }
      // An option with a value: "--lines=5", "-n5", or the next word.
      const bool attached = isLong ? equals != std::string::npos : word.size() > 2;
      if (!attached) {
        const bool next = i + 1 < arguments.size();
        const std::string& value = next ? arguments[i + 1] : word;
        const bool looksLikeOption = next && value.size() > 1 && value[0] == '-' &&
                                     !std::isdigit(static_cast<unsigned char>(value[1]));
        if (!next || looksLikeOption) {
          fail(typedText(name) + " needs a value: " + optionNames(option) + " " + option->get_type_name());
        }
        ++i;
      }
      continue;
    }
    ++positionalCount;
    size_t room = 0;  // how many arguments the command takes (some take a list)
    for (CLI::Option* positional : positionals) {
      room += static_cast<size_t>(std::max(0, positional->get_items_expected_max()));
    }
    if (positionalCount > room) {
      if (!command) continue;  // a word that names no command is reported before this
      fail(typedText(word) + " is one argument too many: " + commandName + " takes " +
           (positionals.empty() ? std::string("no arguments") : "one " + positionals.front()->get_name(true)));
    }
  }
  for (size_t k = std::min(positionalCount, positionals.size()); k < positionals.size(); ++k) {
    if (positionals[k]->get_required()) {
      fail(positionals[k]->get_name(true) + " is missing, as in \"" + kProgram + " " + commandName + " " +
           positionals[k]->get_name(true) + "\"");
    }
  }
}

// A count of events given on the command line: a whole number, 0 or more.
size_t eventCount(const std::string& option, const std::string& text) {
  size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error == std::errc::invalid_argument || end != text.data() + text.size()) {
    throw UsageError("events", "events: the number of events (" + option + ") is a whole number, 0 or more; " +
                                   typedText(text) + " is not one");
  }
  if (error == std::errc::result_out_of_range) {
    throw UsageError("events", "events: the number of events (" + option + ") " + typedText(text) + " is too large");
  }
  return value;
}

}  // namespace

int run(const std::vector<std::string>& arguments, const process::Environment& environment, Console& console) {
  HookCaptureStore store(AppIdentity::captureFolder(environment));
  const size_t helpWidth = console.width > 0 ? console.width : 80;

  CLI::App app{"Switches Tavix capture on and off and shows what the receiver, tavix-capture, has captured.",
               kProgram};
  app.require_subcommand(0, 1);
  app.set_version_flag("-V,--version", std::string(kProgram) + " " + TAVIX_VERSION, "Print the version and exit");
  app.get_formatter()->column_width(30);
  app.footer(
      "Capture folder: $TESSARY_CAPTURE_ROOT when set, otherwise the folder \"Capture\" in Tavix's support "
      "folder; here " + store.root() + ".\n"
      "The receiver keeps the " + std::to_string(kKeptConversations) + " most recent conversations of the last " +
      std::to_string(kKeptDays) + " days: when it files a prompt, it removes older ones.\n"
      "A conversation is named by its session key or the key's first 4 or more characters (as the client shows "
      "it), or by the first 4 or more digits of its digest, as \"events\" shows them.\n"
      "Run \"" + std::string(kProgram) + " help COMMAND\" for the options of one command.\n"
      "Exit status: 0 done; 1 no (plugin-older: not older; clear, enable, disable: not confirmed); 2 error, with "
      "the capture folder left as it was; 130 interrupted at a question.");
  bool noPager = false;
  const char* noPagerHelp = "Do not send long output through a pager";
  app.add_flag("--no-pager", noPager, noPagerHelp);
  const char* relativeRootHelp =
      "Do not ask before using a capture folder that $TESSARY_CAPTURE_ROOT names by a relative or empty path "
      "(needed when not on a terminal)";

  CLI::App* statusCommand = app.add_subcommand("status", "Show whether capture is on, the last handshake and event, how much is captured and what is kept");
  bool statusJSON = false;
  statusCommand->add_flag("--json", statusJSON,
                          "Print the same as one JSON object, also when the folder does not exist (\"exists\": "
                          "false). Times: \"…At\" as stored, in seconds since 2001-01-01T00:00:00Z; \"…Time\" in "
                          "ISO 8601 (UTC, to the millisecond); absent values null");

  CLI::App* enableCommand = app.add_subcommand("enable", "Switch capture on, keeping the current generation (creates the capture folder)");
  bool newGeneration = false, enableYes = false;
  enableCommand->add_flag("--new-generation", newGeneration,
                          "Start a new generation: Tavix then checks every conversation's first message afresh");
  enableCommand->add_flag("-y,--yes", enableYes, relativeRootHelp);

  CLI::App* disableCommand = app.add_subcommand("disable", "Switch capture off, keeping the generation and what was captured");
  bool disableYes = false;
  disableCommand->add_flag("-y,--yes", disableYes, relativeRootHelp);

  CLI::App* clearCommand = app.add_subcommand("clear", "Remove every captured conversation and start a new generation; capture stays on or off");
  bool yes = false;
  clearCommand->add_flag("-y,--yes", yes, "Do not ask for confirmation (needed when not on a terminal)");

  const char* conversationHelp =
      "its session key or the key's first 4 or more characters (as the client shows it), or 4 or more leading "
      "digits of its digest (as \"events\" shows it)";
  CLI::App* deleteCommand = app.add_subcommand("delete", "Remove one conversation's events and ask record");
  std::string deleteSession;
  deleteCommand->add_option("CONVERSATION", deleteSession, std::string("The conversation: ") + conversationHelp)
      ->required();

  CLI::App* eventsCommand = app.add_subcommand(
      "events", "List the captured events: newest conversation first, each headed by its abbreviated digest and first prompt");
  std::string eventsSession, since, lines;
  CLI::Option* sessionOption =
      eventsCommand->add_option("-s,--session", eventsSession, std::string("Only this conversation: ") + conversationHelp)
          ->type_name("NAME");
  CLI::Option* linesOption =
      eventsCommand
          ->add_option("-n,--lines", lines, "Only the last N events of all shown (by time filed); 10 with --follow unless given")
          ->type_name("N");
  CLI::Option* sinceOption = eventsCommand->add_option(
      "--since", since,
      "Only events filed since TIME: a duration before now (90s, 15m, 1h30m, 2d, 1w), today, yesterday, or a local "
      "time (2025-03-04, \"2025-03-04 10:12\", 10:12) or ISO 8601 with a zone")->type_name("TIME");
  bool follow = false, eventsJSON = false;
  eventsCommand->add_flag("-f,--follow", follow,
                          "After the last 10 events (or -n N), keep printing new events as they are filed, until "
                          "interrupted; a conversation whose file is removed and filed anew is read from its start; "
                          "a capture folder that does not exist yet is waited for");
  eventsCommand->add_flag(
      "--json", eventsJSON,
      "One JSON object per line: \"session\" (the conversation's digest), \"time\" (ISO 8601, UTC, to the "
      "millisecond) and \"event\" (the "
      "stored line, its value unchanged; its \"at\" is in seconds since 2001-01-01T00:00:00Z)");
  eventsCommand->add_flag("--no-pager", noPager, noPagerHelp);
  // A value given twice counts once, the last, as in most tools.
  for (CLI::Option* option : {sessionOption, linesOption, sinceOption}) {
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }

  CLI::App* pageCommand = app.add_subcommand(
      "page", "Write the captured conversations as one self-contained HTML page to read in a browser");
  std::vector<std::string> pageSessions;
  std::string pageFile;
  pageCommand->add_option("CONVERSATION", pageSessions,
                          "Only these conversations: session keys or 4 or more leading digits of their digests; all, "
                          "newest first, when none is given");
  pageCommand->add_option("-o,--output", pageFile,
                          "Write the page to FILE (owner-only, replaced once complete) instead of standard output")
      ->type_name("FILE");

  CLI::App* olderCommand = app.add_subcommand(
      "plugin-older", "Exit with 0 when the plug-in version of the last handshake is older than VERSION, 1 when not");
  olderCommand->footer(
      "Versions compare as the store compares them: runs of digits by their numeric value (1.10.0 is newer than "
      "1.9.2), everything else character by character, and a version that is a prefix of the other is older. "
      "Without a stored version the answer is 1. The desktop application relies on this comparison.");
  std::string version;
  olderCommand->add_option("VERSION", version, "The version to compare with, for example 1.10.0")->required();

  CLI::App* doctorCommand = app.add_subcommand(
      "doctor", "Look at what capture needs and name the first problem with its fix: the capture folder, "
                "policy.json, the last handshake, events since it, the receiver");
  doctorCommand->footer("Exit status: 0 all is well; 1 a problem was found; 2 doctor could not look.");
  bool doctorJSON = false;
  doctorCommand->add_flag("--json", doctorJSON,
                          "Print one JSON object: \"ok\", \"problem\" (the failing check or null) and \"checks\", "
                          "each with \"check\", \"ok\", \"found\" and, when not ok, \"problem\" and \"fix\"");

  CLI::App* helpCommand = app.add_subcommand("help", "Show the help of one command, or this help");
  std::string helpTopic;
  helpCommand->add_option("COMMAND", helpTopic, "The command");

  std::vector<std::string> commandNames;
  for (const CLI::App* command : app.get_subcommands({})) commandNames.push_back(command->get_name());

  if (arguments.empty()) {
    console.err << wrapText(app.help(), helpWidth);
    return kFailed;
  }
  try {
    // The command is the first word that is not an option (no option before
    // it takes a value). A word that names no command would otherwise be
    // reported as an unexpected argument.
    size_t commandAt = 0;
    while (commandAt < arguments.size() && arguments[commandAt].size() > 1 && arguments[commandAt][0] == '-' &&
           arguments[commandAt] != "--") {
      ++commandAt;
    }
    CLI::App* command = nullptr;
    if (commandAt < arguments.size() && arguments[commandAt] != "--") {
      const std::string& word = arguments[commandAt];
      if (std::find(commandNames.begin(), commandNames.end(), word) == commandNames.end()) {
        console.err << kProgram << ": unknown command " << typedText(word) << "\n";
        std::vector<std::string> near;
        for (const std::string& name : commandNames) {
          size_t distance = editDistance(word, name);
          bool prefix = word.size() >= 2 && name.compare(0, word.size(), word) == 0;
          if (distance <= 2 || prefix) near.push_back(name);
        }
        if (!near.empty()) {
          console.err << (near.size() == 1 ? "Did you mean this?\n" : "Did you mean one of these?\n");
          for (const std::string& name : near) console.err << "    " << name << "\n";
        }
        console.err << helpPointer("") << "\n";
        return kFailed;
      }
      command = app.get_subcommand(word);
    }
    bool askedForHelp = false;
    for (const std::string& word : arguments) {
      if (word == "--") break;
      askedForHelp = askedForHelp || isHelpWord(word);
    }
    if (!askedForHelp) {
      checkArguments(std::vector<std::string>(arguments.begin(), arguments.begin() + commandAt), 0, &app, nullptr);
      if (command) checkArguments(arguments, commandAt + 1, &app, command);
    }
  } catch (const UsageError& e) {
    console.err << kProgram << ": " << e.what() << "\n" << helpPointer(e.command()) << "\n";
    return kFailed;
  }

  std::vector<const char*> argv{kProgram};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    console.out << wrapText(app.help(), helpWidth);
    return kDone;
  } catch (const CLI::CallForAllHelp&) {
    console.out << wrapText(app.help("", CLI::AppFormatMode::All), helpWidth);
    return kDone;
  } catch (const CLI::CallForVersion& e) {
    console.out << e.what() << "\n";
    return kDone;
  } catch (const CLI::ParseError& e) {
    // What the check above lets through is read; this is a last resort.
    console.err << kProgram << ": the command line could not be read (" << e.what() << ")\n" << helpPointer("") << "\n";
    return kFailed;
  }

  try {
    int result = kFailed;
    if (helpCommand->parsed()) {
      if (helpTopic.empty()) {
        console.out << wrapText(app.get_formatter()->make_help(&app, kProgram, CLI::AppFormatMode::Normal), helpWidth);
        return kDone;
      }
      if (std::find(commandNames.begin(), commandNames.end(), helpTopic) == commandNames.end()) {
        throw UsageError("", "no command " + typedText(helpTopic) + "; the commands are: " + [&] {
          std::string list;
          for (const std::string& name : commandNames) list += (list.empty() ? "" : ", ") + name;
          return list;
        }());
      }
      console.out << wrapText(app.get_subcommand(helpTopic)->help(kProgram), helpWidth);
      return kDone;
    }
    if (app.get_subcommands().empty()) {
      console.err << wrapText(app.help(), helpWidth);
      return kFailed;
    }
    if (statusCommand->parsed()) result = status(store, statusJSON, console);
    if (enableCommand->parsed()) result = enable(store, newGeneration, enableYes, environment, console);
    if (disableCommand->parsed()) result = disable(store, disableYes, environment, console);
    if (clearCommand->parsed()) result = clear(store, yes, environment, console);
    if (deleteCommand->parsed()) result = deleteConversation(store, deleteSession, console);
    if (eventsCommand->parsed()) {
      EventsOptions options;
      if (sessionOption->count() > 0) options.session = eventsSession;
      if (linesOption->count() > 0) options.lines = eventCount("-n, --lines", lines);
      if (sinceOption->count() > 0) options.since = since;
      options.follow = follow;
      options.json = eventsJSON;
      options.noPager = noPager;
      result = events(store, options, console);
    }
    if (pageCommand->parsed()) result = page(store, pageSessions, pageFile, console);
    if (olderCommand->parsed()) result = pluginOlder(store, version, console);
    if (doctorCommand->parsed()) {
      result = Doctor::run(store, Doctor::defaultPlaces(environment), doctorJSON, console);
    }
    checkOutput(console);
    return result;
  } catch (const UsageError& e) {
    console.err << kProgram << ": " << e.what() << "\n" << helpPointer(e.command()) << "\n";
    return kFailed;
  } catch (const ReaderGone&) {
    return kDone;
  } catch (const Interrupted&) {
    return kInterrupted;
  } catch (const std::exception& e) {
    console.err << kProgram << ": " << shownMessage(e.what()) << "\n";
    return kFailed;
  }
}

}  // namespace tavix::CaptureCtl
