/*
 * Carries out the capture commands: status, enable, disable, clear, deleting or describing the
 * deletion of one conversation, comparing the stored plug-in version, and writing the
 * conversations page. Each takes a HookCaptureStore and a Console, writes its report to
 * console.out and notices to console.err, returns kDone or kNo, and throws Failure when it cannot
 * go on. Commands that change the folder first confirm a folder resolved from a relative setting
 * and record which folders are not 0700. They then call the store and afterwards say which folders
 * it made owner-only. Readers hold the folder by descriptor and read the event files through it.
 */
#include "ctl/commands.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>

#include "ctl/capture_folder.h"
#include "ctl/captured_events.h"
#include "ctl/conversation_lookup.h"
#include "ctl/conversation_page.h"
#include "ctl/page_opener.h"
#include "ctl/text_layout.h"
#include "ctl/times.h"
#include "identity/app_identity.h"
#include "json/json.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "store/capture_layout.h"
#include "text/unicode_text.h"

namespace tavix::CaptureCtl {
namespace {

// A JSON string for output: bytes that are not UTF-8 shown as U+FFFD.
json::Value jsonText(std::string_view text) { return json::Value::string(text::repairUtf8(text)); }

// A missing time, and also a NaN or infinite one, becomes JSON null because JSON has no number for
// those.
json::Value optionalTime(std::optional<double> at) {
  return at && std::isfinite(*at) ? json::Value::number(*at) : json::Value::null();
}

// isoTime may also give no text for a time it cannot show; that becomes null too.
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

// The capture folder's setting when it is a relative path: then the folder
// depends on where the command runs, which a person may not have meant. (An
// empty one names no folder and is refused before any command runs.)
std::optional<std::string> relativeRoot(const process::Environment& environment) {
  // An unset setting or one starting with "/" gives nothing; "x" or "./x" is returned as relative.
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
  // With an unset or absolute setting, nothing is printed or asked.
  std::optional<std::string> setting = relativeRoot(environment);
  if (!setting) return true;
  console.err << AppIdentity::kCaptureRootVariable << " is the relative path " << typedText(*setting)
              << ", which resolves here: the capture folder is " << store.root() << ".\n";
  // The notice is printed even with --yes; only the question is skipped.
  if (confirmed) return true;
  std::optional<bool> answer = console.confirm("Use " + store.root() +
                                               " as the capture folder (owner-only, with policy.json, events and "
                                               "sessions in it)?");
  // When the console gives no answer, the command fails with advice instead of taking silence for
  // yes.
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
  // Only existing directories not at exactly 0700 are kept, with their current mode: a root at
  // 0755 gives (root, 0755). Missing entries and entries of another type are skipped.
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
    // A folder that is not 0700 after the change, or is gone, is passed over silently.
    if (!now || now->permissions != 0700) continue;
    char octal[16];
    // A mode of 0755 prints as "0755".
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    console.out << "Made " << folder << " owner-only: its mode was " << octal << ", now 0700.\n";
  }
}

}  // namespace

int status(const HookCaptureStore& store, bool asJSON, Console& console) {
  // A folder that does not exist yet is a state to report, not a failure:
  // capture is off. Both forms say so and exit 0 (a script reads "exists").
  bool exists = folderExists(store);
  // The folder is read only when it exists, so status never creates it and reports an empty state
  // instead.
  std::optional<CapturePolicy> policy = exists ? readPolicy(store) : std::nullopt;
  std::optional<CaptureConnection> connection = exists ? readConnection(store, console) : std::nullopt;
  // A missing folder reports zero conversations, events and bytes.
  CapturedEvents::Totals totals = exists ? CapturedEvents::totals(store) : CapturedEvents::Totals{};

  if (asJSON) {
    std::optional<double> enabledAt, connectedAt, lastEventAt;
    if (policy) enabledAt = policy->enabledAt;
    if (connection) {
      connectedAt = connection->connectedAt;
      lastEventAt = connection->lastEventAt;
    }
    // Every key is present in the output; values with no known time or text are null, so a script
    // need not check for missing keys.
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
        {"keeps", json::Value::object({{"conversations", json::Value::number(static_cast<int64_t>(kKeptConversations))},
                                       {"days", json::Value::number(int64_t{kKeptDays})}})},
    });
    // Stored text such as the last event or the version goes through terminalSafeJSON, so it
    // cannot send controls to a terminal while the JSON keeps its value.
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
  // A handshake without a last event time counts as no event yet, even when it names one.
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

int enable(HookCaptureStore& store, bool newGeneration, bool confirmed, const process::Environment& environment,
           Console& console) {
  bool existed = folderExists(store);
  std::optional<CapturePolicy> before;
  // With a new generation the old policy is not read, so an unreadable one does not stop the
  // replacement.
  if (existed && !newGeneration) before = readPolicy(store);
  // A new generation replaces the policy whatever it holds, but never writes
  // through something that is not a regular file.
  if (existed && newGeneration && files::linkAttributes(store.policyURL())) requireKind(store.policyURL(), false);
  // The question comes after these checks, so a bad policy fails before the person is asked
  // anything.
  if (!confirmResolvedRoot(store, environment, confirmed, console)) return kNo;

  // Modes are recorded before setEnabled so that sayTightened can report what the change altered.
  std::vector<std::pair<std::string, mode_t>> loose = looseFolders(store);
  store.setEnabled(true, console.now(), /*keepingGeneration=*/!newGeneration);
  std::optional<CapturePolicy> after = readPolicy(store);
  if (!after) throw Failure(store.policyURL() + " is missing after switching capture on");
  // With a new generation `before` is empty, so the message is always "Capture is on"; an old
  // policy that was on with the same generation reads as already on.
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
  // kept is false when the policy could not be rewritten; the error message below says what that
  // means.
  const bool kept = store.setEnabled(false, console.now(), /*keepingGeneration=*/true);
  // A missing policy counts as not already off, so it reads "Capture is off in".
  console.out << (before && !before->enabled ? "Capture was already off in " : "Capture is off in ") << shown(store.root())
              << ". What was captured stays.\n";
  if (!kept) {
    console.err << kProgram << ": " << shown(store.policyURL())
                << " couldn't be rewritten (is the disk full?), so it was removed: capture is off, and \"" << kProgram
                << " enable\" starts a new generation.\n";
  }
  sayTightened(loose, console);
  return kDone;
}

int clear(HookCaptureStore& store, bool confirmed, const process::Environment& environment, Console& console) {
  requireFolder(store);
  // The value is discarded; only its failure matters.
  readPolicy(store);  // an unreadable policy fails here, before anything is asked or changed
  // Its own question names the folder; this says where it came from.
  confirmResolvedRoot(store, environment, /*confirmed=*/true, console);
  std::vector<std::pair<std::string, mode_t>> loose = looseFolders(store);
  // The count is taken before clearing, since every message afterwards reports it.
  int64_t count = static_cast<int64_t>(CapturedEvents::conversations(store).size());
  if (!confirmed) {
    std::optional<bool> answer = console.confirm("Remove " + plural(count, "captured conversation", "captured conversations") +
                                                 " from " + shown(store.root()) + " and start a new generation?");
    // As in confirmResolvedRoot, no answer from the console is a failure with advice, never a yes.
    if (!answer) throw Failure("clear removes every captured conversation: pass --yes to confirm it");
    if (!*answer) {
      console.err << "Nothing was cleared.\n";
      return kNo;
    }
  }
  try {
    store.clear(console.now());
  } catch (const FileWriteError& e) {
    // The conversations went first; only the new generation failed.
    throw Failure("cleared " + plural(count, "conversation", "conversations") + " from " + shown(store.root()) +
                  ", but no new generation was started: " + shownMessage(e.what()));
  }
  std::optional<CapturePolicy> after = readPolicy(store);
  console.out << "Cleared " << plural(count, "conversation", "conversations") << " from " << shown(store.root()) << ".\n";
  // After a clear the policy may be missing, and then the generation and state lines are left out.
  if (after) {
    describeGeneration(*after, console.out);
    console.out << "Capture stays " << (after->enabled ? "on" : "off") << ".\n";
  }
  sayTightened(loose, console);
  return kDone;
}

int deleteConversation(HookCaptureStore& store, const std::string& session, Console& console) {
  HeldFolder folder = holdFolder(store);
  if (!folder.root.present()) requireFolder(store);
  // With mayWait false, resolving the given session text to its digest fails at once instead of
  // waiting.
  std::string digest = resolveConversation(store, folder, session, /*mayWait=*/false, nullptr);
  // Presence is read while the folder is still held, so the message below describes the folder
  // before deletion.
  bool present = hasFiles(folder, digest);
  folder = HeldFolder{};  // the store deletes under its own lock, from its own descriptors
  std::vector<std::pair<std::string, mode_t>> loose = looseFolders(store);
  // The store is asked to delete even when nothing was found, and the output then says there was
  // nothing to delete.
  store.deleteSession(digest);
  if (present) {
    console.out << "Deleted conversation " << shown(digest) << ".\n";
  } else {
    console.out << "No conversation " << shown(digest) << " in " << shown(store.root()) << "; nothing to delete.\n";
  }
  sayTightened(loose, console);
  return kDone;
}

int describeDeletion(const HookCaptureStore& store, const std::string& session, Console& console) {
  // Read through the held folder only: no lock is taken, nothing is created.
  HeldFolder folder = holdFolder(store);
  if (!folder.root.present()) requireFolder(store);
  const std::string digest = resolveConversation(store, folder, session, /*mayWait=*/false, nullptr);
  std::vector<std::string> parts;
  // Each listed file with this digest adds one part; a fresh cursor reads it whole, discarding the
  // lines and keeping only their count.
  for (const CapturedEvents::Conversation& conversation : CapturedEvents::conversations(folder.events)) {
    if (conversation.digest != digest) continue;
    CapturedEvents::EventCursor cursor;
    size_t lines = cursor.readNew(folder.events, conversation, [](std::string_view) {});
    parts.push_back("its events (" + shown(conversation.path) + ": " + plural(static_cast<int64_t>(lines), "event", "events") +
                    ", " + byteSize(conversation.state.size) + ")");
  }
  // The ask record is looked for only when the sessions folder is present.
  if (folder.sessions.present() && folder.sessions.openFile(capture_layout::askRecordFileName(digest))) {
    parts.push_back("its ask record (" + shown(folder.sessions.pathOf(capture_layout::askRecordFileName(digest))) + ")");
  }
  // With neither events nor an ask record, the command still succeeds and says that nothing would
  // be deleted.
  if (parts.empty()) {
    console.out << "No conversation " << shown(digest) << " in " << shown(store.root()) << "; nothing would be deleted.\n";
    return kDone;
  }
  std::string label = conversationLabel(folder.events, digest, kExcerptCharacters);
  console.out << "Would delete conversation " << shown(digest) << (label.empty() ? "" : ": " + label) << "\n";
  for (const std::string& part : parts) console.out << "  " << part << "\n";
  console.out << "Nothing was deleted (--dry-run).\n";
  return kDone;
}

int pluginOlder(const HookCaptureStore& store, const std::string& version, Console& console) {
  std::optional<CaptureConnection> connection;
  // A missing folder is not an error here; it reads as no stored version.
  if (folderExists(store)) {
    try {
      connection = store.read<CaptureConnection>(store.connectionURL());
    } catch (const std::exception& e) {
      // Any read error becomes a Failure that names the connection file.
      throw Failure(shown(store.connectionURL()) + " could not be read: " + shownMessage(e.what()));
    }
  }
  if (!connection || !connection->pluginVersion) {
    console.out << "No plug-in version is stored.\n";
    return kNo;
  }
  // The exit status carries the answer: kDone when the stored version is older, and kNo when it is
  // not or when there is none.
  bool older = connection->pluginIsOlder(version);
  console.out << "The stored plug-in version " << field(*connection->pluginVersion) << (older ? " is" : " is not")
              << " older than " << shown(version) << ".\n";
  return older ? kDone : kNo;
}

int page(const HookCaptureStore& store, const PageOptions& pageOptions, Console& console) {
  const std::vector<std::string>& sessions = pageOptions.sessions;
  const std::string& outputFile = pageOptions.outputFile;
  std::optional<double> since, until;
  // Both times are resolved against the console's now, so relative forms are measured from when
  // the command runs.
  if (pageOptions.since) since = requireTime("--since", *pageOptions.since, console.now());
  if (pageOptions.until) until = requireTime("--until", *pageOptions.until, console.now());
  // The folder is held by descriptor while the page is made: every event
  // file is listed and read through it, and a link is never followed.
  HeldFolder folder = holdFolder(store);
  if (!folder.root.present()) requireFolder(store);
  std::vector<CapturedEvents::Conversation> listed = CapturedEvents::conversations(folder.events);
  std::vector<CapturedEvents::Conversation> shown;
  // With no sessions every listed conversation is shown. Given sessions are each resolved, an
  // unknown one fails, and repeats are shown once in the order first given.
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
  // Short digest lengths are computed over every listed conversation, not only the shown ones, so
  // a prefix stays the same whatever is chosen.
  std::map<std::string, size_t> lengths = shortLengths(digests);
  std::vector<ConversationPage::Entry> entries;
  for (const auto& conversation : shown) {
    ConversationPage::Summary summary = ConversationPage::summarise(folder.events, conversation);
    // Chosen by time as "events" chooses events: a conversation with any
    // event in the time given (none without a time is).
    if ((since || until) && !summary.first) continue;
    // With since 100, a conversation whose events run from 50 to 120 is kept, and one that ends at
    // 90 is dropped.
    if (since && *summary.last < *since) continue;
    if (until && *summary.first > *until) continue;
    // The label is cut to at most 200 characters.
    entries.push_back({conversation, conversation.digest.substr(0, lengths[conversation.digest]),
                       conversationLabel(folder.events, conversation.digest, 200, conversation.state.size),
                       std::move(summary)});
  }
  ConversationPage::Options options;
  options.now = console.now();
  options.folder = store.root();
  // Ctrl-C (or any stop signal) ends a long page at the next piece; a file is
  // then not replaced.
  if (pageOptions.open) {
    // The page goes to a new file, which is closed before it is reported and handed to the system
    // opener.
    PageFile file = PageFile::make();
    int64_t events = ConversationPage::write(folder.events, entries, options, [&](std::string_view bytes) {
      // Throwing from the writer stops ConversationPage::write between pieces.
      if (console.stopRequested()) throw Interrupted{};
      file.write(bytes);
    });
    file.close();
    console.err << "Wrote " << plural(static_cast<int64_t>(entries.size()), "conversation", "conversations") << ", "
                << plural(events, "event", "events") << ", to " << file.path() << " (owner-only); opening it with "
                << systemOpener() << ".\n";
    openWithSystemOpener(file.path());
    return kDone;
  }
  if (outputFile.empty()) {
    ConversationPage::write(folder.events, entries, options, [&](std::string_view bytes) {
      if (console.stopRequested()) throw Interrupted{};
      console.out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // A stream failure is passed to checkOutput.
      if (!console.out) checkOutput(console);
    });
    return kDone;
  }
  // A regular file (or none) is replaced once the page is complete; a pipe,
  // a device or a link is written in place, never replaced.
  int64_t events = 0;
  try {
    // writeOutputFile supplies the writer, and the count of events is kept from inside the
    // callback for the message below.
    files::writeOutputFile(outputFile, [&](const std::function<void(std::string_view)>& write) {
      events = ConversationPage::write(folder.events, entries, options, [&](std::string_view bytes) {
        if (console.stopRequested()) throw Interrupted{};
        write(bytes);
      });
    });
  } catch (const PosixError& error) {
    // A stop while waiting for a pipe's reader.
    if (error.code() == EINTR && console.stopRequested()) throw Interrupted{};
    throw;
  }
  console.err << "Wrote " << plural(static_cast<int64_t>(entries.size()), "conversation", "conversations") << ", "
              << plural(events, "event", "events") << ", to " << outputFile << ".\n";
  return kDone;
}

}  // namespace tavix::CaptureCtl
