/*
 * Diagnoses why hook events might not be captured: a fixed series of checks runs in turn, each
 * yielding one or more Check records with a short "found" text and, on failure, a problem and a
 * fix text, plus JSON details. The checks cover the capture-root setting, the capture folder and
 * what it holds, the policy record, the receiver executable (started and pinged), the client's
 * memory of failed starts, the last handshake and the latest hook event. defaultPlaces derives
 * where to look from the environment and this program's own location. examine runs the checks,
 * passing what one learns (readable, policy, connection, waiting) to the next and skipping checks
 * whose input could not be read. run prints the Report as aligned text or JSON and maps it to an
 * exit code.
 */
#include "ctl/doctor.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <set>

#include "ctl/captured_events.h"
#include "ctl/text_layout.h"
#include "digest/capture_digest.h"
#include "identity/app_identity.h"
#include "store/hook_event_name.h"
#include "ctl/times.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "store/capture_layout.h"

extern char** environ;

namespace tavix::Doctor {
namespace {

// Program name used in every fix text and in the error line run prints.
constexpr const char* kProgram = "tavix-capturectl";
// How long the receiver may take to answer a ping before it counts as hung.
constexpr int kPingMilliseconds = 10'000;
// A single JSON-RPC ping with id 1, ended by a newline; pingReceiver counts the receiver as
// answering only when its output contains both "id":1 and "result".
const std::string kPingRequest = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
// Characters of one printed field; more is cut (a runaway record).
constexpr size_t kFieldCharacters = 2000;
// 2001-01-01T00:00:00Z in seconds since 1970-01-01T00:00:00Z.
constexpr double kUnixTimeOf2001 = 978'307'200;

// A path or word as a shell reads it back: in single quotes unless it is
// made only of characters that need none.
std::string quoted(const std::string& text) {
  // A non-empty text made only of these characters is returned bare; anything else, the empty
  // string included, is wrapped. Example: "/tmp/cap" stays as it is, while "a b" becomes 'a b' and
  // "" becomes ''.
  if (!text.empty() && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_@%+=:,./-") ==
                           std::string::npos) {
    return text;
  }
  std::string out = "'";
  for (char c : text) {
    // Each single quote closes the quoted run, adds an escaped quote and reopens it, so "it's"
    // becomes 'it'\''s'.
    if (c == '\'') out += "'\\''"; else out += c;
  }
  return out + "'";
}

std::string octal(mode_t mode) {
  char buffer[8];
  // Masks to the permission bits, setuid, setgid and sticky included, and prints four octal
  // digits: a directory mode 040700 gives "0700".
  std::snprintf(buffer, sizeof buffer, "%04o", static_cast<unsigned>(mode & 07777));
  return buffer;
}

std::string userName(uid_t uid) {
  // Falls back to "uid N" when the password database has no entry or no name for the user.
  if (const passwd* entry = getpwuid(uid); entry != nullptr && entry->pw_name != nullptr) return entry->pw_name;
  return "uid " + std::to_string(uid);
}

// The folders of $PATH, in order.
std::vector<std::string> pathFolders(const process::Environment& environment) {
  auto path = environment.find("PATH");
  // When PATH is unset the default folders are used; a PATH that is set but empty yields no
  // folders at all.
  std::string folders = path != environment.end() ? path->second : "/usr/bin:/bin";
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t colon = folders.find(':', start);
    std::string folder = folders.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // Empty and relative entries are dropped, so "bin::/usr/bin" gives only /usr/bin.
    if (!folder.empty() && folder.front() == '/') out.push_back(folder);
    if (colon == std::string::npos) return out;
    start = colon + 1;
  }
}

// This program's own executable file; empty when the system does not say.
std::string ownExecutable() {
#ifdef __APPLE__
  char buffer[PATH_MAX];
  uint32_t size = sizeof buffer;
  // _NSGetExecutablePath fails when the buffer is too small, giving an empty result.
  if (_NSGetExecutablePath(buffer, &size) != 0) return {};
  char resolved[PATH_MAX];
  // realpath resolves links and dot segments; if it fails, the unresolved path is returned
  // instead.
  return realpath(buffer, resolved) ? resolved : buffer;
#else
  char buffer[PATH_MAX];
  // readlink writes no terminating NUL, so the returned length alone bounds the string; a failure
  // gives the empty string.
  ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
#endif
}

// Uses link attributes, so a symbolic link to a file does not count as a file here.
bool isFile(const std::string& path) {
  std::optional<files::Attributes> attributes = files::linkAttributes(path);
  return attributes && attributes->type == files::FileType::Regular;
}

// How to load the plug-in, for the fix texts.
std::string loadPlugin(const Places& places) {
  // A placeholder path is printed when no plug-in folder was found.
  std::string folder = places.pluginFolder.empty() ? "path/to/tavix-capture/plugin" : quoted(places.pluginFolder);
  // With a marketplace folder known, the text offers both a lasting install and a one-session
  // start; otherwise only the one-session start.
  if (!places.marketplace.empty()) {
    return "install it for good with \"claude plugin marketplace add " + quoted(places.marketplace) +
           "\" and \"claude plugin install tavix@tavix-capture\", or start \"claude --plugin-dir " + folder +
           "\" for one session";
  }
  return "start \"claude --plugin-dir " + folder + "\"";
}

// The client's own check that it starts the receiver.
std::string checkWithClient(const Places& places) {
  std::string folder = places.pluginFolder.empty() ? "path/to/tavix-capture/plugin" : quoted(places.pluginFolder);
  // Without a marketplace install the plug-in folder must be named again, or the list would not
  // include the plug-in's receiver.
  return places.marketplace.empty() ? "claude --plugin-dir " + folder + " mcp list" : "claude mcp list";
}

// A passed check leaves problem and fix empty; toJSON and run print them only for failures.
Check passed(std::string name, std::string found, json::Value details = json::Value::object()) {
  return Check{std::move(name), true, std::move(found), {}, {}, std::move(details)};
}

Check failed(std::string name, std::string found, std::string problem, std::string fix,
             json::Value details = json::Value::object()) {
  return Check{std::move(name), false, std::move(found), std::move(problem), std::move(fix), std::move(details)};
}

// lstat without following a final link; a missing item gives nothing, and
// any other failure means doctor could not look.
std::optional<files::Attributes> attributesOf(const std::string& path) {
  // Converting the error lets run tell "could not look" (kCouldNotLook) apart from a problem that
  // was found.
  try {
    return files::linkAttributes(path);
  } catch (const std::exception& e) {
    throw CouldNotLook(e.what());
  }
}

// The setting of the capture folder, when it is not an absolute path.
std::optional<Check> checkSetting(const Places& places) {
  // Only a set but non-absolute value is reported; an unset one means the default folder, and an
  // absolute one is fine. An empty value does not start with '/', so it reaches the empty case
  // below.
  if (!places.rootSetting || places.rootSetting->starts_with('/')) return std::nullopt;
  const std::string variable = AppIdentity::kCaptureRootVariable;
  const std::string set = "Set it to an absolute path, or unset it to use the default folder, in the shell you start "
                          "claude from (\"export " + variable + "=$HOME/tavix-capture\" or \"unset " + variable +
                          "\"), and for this tool alike.";
  json::Value details = json::Value::object({{"value", json::Value::string(*places.rootSetting)}});
  if (places.rootSetting->empty()) {
    return failed("setting", variable + " is empty",
                  variable + " is set but empty, which names no capture folder: the receiver files nothing (every "
                             "handshake is answered with an error) and the plug-in does not start it.",
                  set, std::move(details));
  }
  return failed("setting", variable + " is the relative path " + *places.rootSetting,
                variable + " is the relative path " + *places.rootSetting +
                    ", which names a different folder in each folder a program starts in: the plug-in refuses it "
                    "and captures nothing, and this tool looks at the folder it names here.",
                set, std::move(details));
}

// 1. The capture folder, its sub-folders and its lock file. `readable` says
// whether the records in it can be looked at: the folder is there, and it
// and its sub-folders are real folders (not links).
std::vector<Check> checkFolder(const HookCaptureStore& store, bool& readable) {
  // Reset first so that each early return leaves readable false and examine skips the checks that
  // read records.
  readable = false;
  const std::string& root = store.root();
  json::Value details = json::Value::object({{"path", json::Value::string(root)}});
  std::optional<files::Attributes> folder = attributesOf(root);
  // A missing root is the single finding: nothing below it is looked at.
  if (!folder) {
    return {failed("folder", "missing", "The capture folder " + root + " does not exist.",
                  "Switch capture on, which creates it: \"" + std::string(kProgram) +
                      " enable\". claude and this tool use the same folder only when TESSARY_CAPTURE_ROOT is set "
                      "alike for both (in the shell you start claude from), or for neither.",
                  std::move(details))};
  }
  // The folder and what the receiver keeps in it, each of the kind it needs.
  struct Item {
    std::string path;
    bool directory;
  };
  // The order is relied on below: indices 0 to 2 are the folders (folderOurs and the conversations
  // table index them), and index 3 is the lock file, which gets no owner or mode check.
  const Item items[] = {{root, true},
                        {store.eventsDirectory(), true},
                        {store.sessionsDirectory(), true},
                        {store.lockURL(), false}};
  for (const Item& item : items) {
    // The root's attributes were already read above and are reused rather than read again.
    std::optional<files::Attributes> attributes = item.path == root ? folder : attributesOf(item.path);
    if (!attributes) continue;  // the receiver creates what is missing
    const char* kind = item.directory ? "folder" : "file";
    // The link test comes before the kind test because link attributes describe the link itself,
    // which is neither folder nor file. A linked root needs a different fix from a linked item
    // inside it.
    if (attributes->type == files::FileType::Symlink) {
      return {failed("folder", "a symbolic link at " + item.path,
                    item.path + " is a symbolic link: the receiver files nothing through links, and answers "
                                "each handshake with \"Tavix\xE2\x80\x99s capture folder could not be opened.\"",
                    item.path == root
                        ? "Set TESSARY_CAPTURE_ROOT to the folder the link points to, for claude and for this tool "
                          "alike, or replace the link by that folder."
                        : "Remove the link (\"rm " + quoted(item.path) + "\"); the receiver makes a real " + kind +
                              " in its place.",
                    std::move(details))};
    }
    // A lock path that is a folder, or an events path that is a regular file, fails here; a
    // missing item was skipped above.
    bool rightKind = attributes->type == (item.directory ? files::FileType::Directory : files::FileType::Regular);
    if (!rightKind) {
      return {failed("folder", item.path + " is not a " + kind,
                    item.path + " is not a " + kind + ": the receiver files nothing, and answers each handshake "
                                "with \"Tavix\xE2\x80\x99s capture folder could not be opened.\"",
                    "Move it out of the way (\"mv " + quoted(item.path) + " " + quoted(item.path + ".away") +
                        "\"), then run \"" + kProgram + " enable\".",
                    std::move(details))};
    }
    if (!item.directory) continue;
    // Each item's kind is checked before any owner or mode: the records can
    // be read once every kind is right.
  }
  // Reached only when every item that exists is a real folder or file of the expected kind;
  // missing sub-folders do not block reading.
  readable = true;
  // What the receiver refuses: an item that is not yours alone, by the
  // store's own rule. A folder that is not yours is one problem, whatever it
  // holds ("chown -R" mends it all).
  std::vector<Check> checks;
  // The effective user's name, used in messages and as the new owner in chown fixes.
  const std::string me = userName(files::effectiveUser());
  // The store's error is an unexpected file type; what the receiver answers
  // depends on what it was doing.
  const std::string refused = "the receiver refuses it as an unexpected file type";
  auto notOurs = [&](const std::string& path, const files::Attributes& attributes, const std::string& outcome,
                     const std::string& fix) {
    // The message names the other owner when the owner differs, and otherwise the item's hard link
    // count.
    const bool someoneElses = attributes.owner != files::effectiveUser();
    const std::string why = someoneElses ? "belongs to " + userName(attributes.owner)
                                         : "has " + std::to_string(attributes.links) + " links";
    const std::string because =
        someoneElses ? ", not to you (" + me + ")"
                     : " (another name can read or change what is filed there)";
    // Every ownership failure shares the name "folder" and carries only its own path in the
    // details.
    checks.push_back(failed("folder", path + " " + why, path + " " + why + because + ": " + refused + ", " + outcome,
                            fix, json::Value::object({{"path", json::Value::string(path)}})));
  };
  // -R is added only for folders, so that everything inside changes owner too.
  auto chownFix = [&](const std::string& path, bool directory) {
    return "Make it yours: \"sudo chown " + std::string(directory ? "-R " : "") + quoted(me) + " " + quoted(path) +
           "\"";
  };
  // A file with a name of its own: a copy replaces it, the other names keep
  // the old file.
  auto ownNameFix = [&](const std::string& path) {
    // cp -p followed by mv over the original gives the path a new file with a single name, while
    // the other hard links keep the old one.
    return "Give it a name of its own: \"cp -p " + quoted(path) + " " + quoted(path + ".copy") + " && mv " +
           quoted(path + ".copy") + " " + quoted(path) + "\" (or remove it).";
  };
  auto fileFix = [&](const std::string& path, const files::Attributes& attributes, const std::string& orElse) {
    // A file owned by someone else gets the chown fix with orElse as the alternative; a file that
    // is the user's own but fails the store's rule gets the own-name fix.
    if (attributes.owner != files::effectiveUser()) return chownFix(path, false) + " (" + orElse + ").";
    return ownNameFix(path);
  };
  const std::string notOpened = "so nothing is captured: every handshake is answered with \"Tavix\xE2\x80\x99s "
                                "capture folder could not be opened.\"";
  const std::string notSaved = "\"Tavix could not save this capture event. Check Tavix\xE2\x80\x99s capture "
                               "settings.\"";
  // Marks which of the three folders passed the ownership rule; only those are later listed for
  // conversation files.
  bool folderOurs[3] = {false, false, false};
  for (size_t i = 0; i < 3; ++i) {
    const Item& item = items[i];
    std::optional<files::Attributes> attributes = i == 0 ? folder : attributesOf(item.path);
    if (!attributes) continue;
    if (!capture_layout::isOurs(*attributes)) {
      // The fix always names the root recursively, even for a sub-folder, since one chown -R mends
      // everything beneath it.
      notOurs(item.path, *attributes, notOpened,
              chownFix(root, true) + " (or, if it was made by mistake, remove it and run \"" + kProgram +
                  " enable\").");
      // When the root itself is not ours, its sub-folders and records are not examined; only this
      // one failure is returned.
      if (i == 0) return checks;  // nothing in it is looked at by the receiver
      continue;
    }
    folderOurs[i] = true;
    // The mode must be exactly 0700: 0750 fails and so does 0500. A wrong mode is reported but the
    // folder still counts as ours, so its files are still listed.
    if (attributes->permissions != 0700) {
      checks.push_back(failed("folder", item.path + " has mode " + octal(attributes->permissions),
                              item.path + " has mode " + octal(attributes->permissions) +
                                  " where it needs 0700: what is captured must be yours alone to read.",
                              "\"chmod 700 " + quoted(item.path) + "\" (the receiver also sets 0700 at its next "
                              "request).",
                              json::Value::object({{"path", json::Value::string(item.path)}})));
    }
  }
  // The records at the top, then each conversation's files.
  for (const char* name : {capture_layout::kPolicyFile, capture_layout::kConnectionFile}) {
    const std::string path = root + "/" + name;
    std::optional<files::Attributes> attributes = attributesOf(path);
    // Missing records, records that are not regular files, and records that pass the rule are all
    // skipped here; an unreadable policy or connection record is reported later by its own check.
    if (!attributes || attributes->type != files::FileType::Regular || capture_layout::isOurs(*attributes)) continue;
    // name is a C string, so it is compared by content through string_view rather than by pointer.
    const bool policy = name == std::string_view(capture_layout::kPolicyFile);
    notOurs(path, *attributes, policy ? "so nothing is captured: every event is answered with " + notSaved : notOpened,
            fileFix(path, *attributes,
                    policy ? "or remove it and run \"" + std::string(kProgram) + " enable\""
                           : "or remove it: the receiver writes a new one at the next handshake"));
  }
  // folder is an index into items and folderOurs: 1 is the events folder, 2 the sessions folder.
  const struct {
    size_t folder;
    const char* extension;
    std::string outcome;
  } conversations[] = {
      {1, capture_layout::kEventExtension, "so that conversation is not filed: each of its events is answered with " +
                                               notSaved},
      {2, capture_layout::kRecordExtension, "so Tavix no longer asks for that conversation\xE2\x80\x99s first message "
                                            "(its events are still filed)."},
  };
  for (const auto& each : conversations) {
    // Folders that are missing or not ours were already reported, or need no report, so their
    // files are not listed.
    if (!folderOurs[each.folder]) continue;
    const std::string& path = items[each.folder].path;
    std::vector<std::string> names;
    try {
      for (const files::DirectoryEntry& entry : files::listDirectory(path, false)) {
        // Only names with this folder's record extension are considered; other entries are
        // ignored.
        if (capture_layout::hasExtension(entry.name, each.extension)) names.push_back(entry.name);
      }
    } catch (const PosixError& e) {
      // A folder its owner may not read has its mode named above, and the
      // receiver makes it 0700 before it files anything there.
      if (e.code() == EACCES) continue;
      throw CouldNotLook(e.what());
    } catch (const std::exception& e) {
      throw CouldNotLook(e.what());
    }
    // Sorted so that repeated runs report the same files in the same order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string file = path + "/" + name;
      std::optional<files::Attributes> attributes = attributesOf(file);
      if (!attributes || attributes->type != files::FileType::Regular || capture_layout::isOurs(*attributes)) continue;
      notOurs(file, *attributes, each.outcome, fileFix(file, *attributes, "or remove it, with what it holds"));
    }
  }
  // Any finding replaces the passed check: the folder check either passes once or lists only its
  // problems.
  if (!checks.empty()) return checks;
  // Only the root's mode is shown in a passed check.
  details.set("mode", json::Value::string(octal(folder->permissions)));
  checks.push_back(passed("folder", "yours, mode " + octal(folder->permissions), std::move(details)));
  return checks;
}

// Reads a record, turning a file that cannot be read into its message.
template <class Record>
std::optional<Record> readRecord(const HookCaptureStore& store, const std::string& path, std::string& error) {
  try {
    // An exception becomes a message in error and an empty result, so callers can tell an
    // unreadable record (error set) from one that is simply absent (error empty, no record).
    return store.read<Record>(path);
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

// 2. policy.json; `policy` is the record read, when there is one.
Check checkPolicy(const HookCaptureStore& store, std::optional<CapturePolicy>& policy) {
  std::string error;
  policy = readRecord<CapturePolicy>(store, store.policyURL(), error);
  // The error is tested first: an unreadable policy also leaves policy empty, and must not be
  // reported as capture never being switched on.
  if (!error.empty()) {
    return failed("policy", "unreadable",
                  store.policyURL() + " cannot be read (" + error + "): the receiver files nothing while it cannot.",
                  "Replace it with a new one: \"" + std::string(kProgram) + " enable --new-generation\".");
  }
  if (!policy) {
    return failed("policy", "capture never switched on",
                  "Capture was never switched on in " + store.root() + " (there is no policy.json): the receiver "
                  "files nothing.",
                  "\"" + std::string(kProgram) + " enable\".");
  }
  json::Value details = json::Value::object({
      {"enabled", json::Value::boolean(policy->enabled)},
      {"generation", json::Value::string(policy->generation)},
  });
  // isoTime may give no text, in which case the readable time is left out of the details and only
  // the number remains.
  if (std::optional<std::string> at = CaptureCtl::isoTime(policy->enabledAt)) {
    details.set("enabledTime", json::Value::string(*at));
  }
  details.set("switchedOnAt", json::Value::number(policy->lastSwitchedOn()));
  if (std::optional<std::string> at = CaptureCtl::isoTime(policy->lastSwitchedOn())) {
    details.set("switchedOnTime", json::Value::string(*at));
  }
  // A policy that is off is still handed back through policy; examine then skips checkEvents,
  // since nothing is filed while capture is off.
  if (!policy->enabled) {
    return failed("policy", "capture is off", "Capture is switched off: the receiver files nothing.",
                  "\"" + std::string(kProgram) + " enable\" (what was captured before stays).", std::move(details));
  }
  return passed("policy",
                "capture on since " + CaptureCtl::localTime(policy->lastSwitchedOn(), true) + ", generation " +
                    policy->generation,
                std::move(details));
}

// The time of the latest hook event filed: a complete capture_event call
// (a session key and a hook event name; an incomplete one is filed under
// the empty key's digest) in any conversation. Nothing when there is none.
// Files are looked at newest first, and only while one may hold a later
// event than the latest found.
std::optional<double> lastHookEventAt(const HookCaptureStore& store) {
  const CapturedEvents::FolderReader events = CapturedEvents::openSubfolder(store, capture_layout::kEventsFolder);
  // Incomplete calls are filed under the digest of the empty key, so that conversation is skipped.
  const std::string unnamed = CaptureDigest::string("");
  std::optional<double> latest;
  for (const CapturedEvents::Conversation& conversation : CapturedEvents::conversations(events)) {
    // Conversations come newest first; once one was last changed no later than the latest event
    // found, neither it nor any older one can hold a later event, so the scan stops.
    if (latest && conversation.modified <= *latest) break;
    if (conversation.digest == unnamed) continue;
    CapturedEvents::EventCursor cursor;
    cursor.readNew(events, conversation, [&](std::string_view line) {
      // A cheap substring test drops lines from other tools before the full summary is made.
      if (line.find("\"tool\":\"capture_event\"") == std::string_view::npos) return;
      CapturedEvents::EventSummary event = CapturedEvents::summarise(line, 1);
      // Counts only a capture_event call that has a time and a recognised hook event name.
      if (event.tool != toolName(CaptureTool::event) || !event.at || !hookEventNameFromRaw(event.hookEvent)) return;
      if (!latest || *event.at > *latest) latest = event.at;
    });
  }
  return latest;
}

// 3. The last handshake.
Check checkHandshake(const HookCaptureStore& store, const Places& places,
                     std::optional<CaptureConnection>& connection) {
  std::string error;
  connection = readRecord<CaptureConnection>(store, store.connectionURL(), error);
  // An unreadable connection record leaves connection empty, so examine skips the events check.
  if (!error.empty()) {
    return failed("handshake", "connection.json unreadable",
                  store.connectionURL() + " cannot be read (" + error + "): the receiver answers every handshake "
                  "with \"Tavix\xE2\x80\x99s capture folder could not be opened.\"",
                  "Remove it: \"rm " + quoted(store.connectionURL()) +
                      "\"; the receiver writes a new one at the next handshake.");
  }
  if (!connection) {
    return failed("handshake", "none yet",
                  "No client has started the receiver on " + store.root() + " yet.",
                  "The Tavix plug-in starts the receiver: " + loadPlugin(places) + ", in a folder you have trusted (run "
                  "\"claude\" there once and accept its trust prompt). \"" + checkWithClient(places) +
                  "\" should then show \"plugin:tavix:capture: ... - \xE2\x9C\x94 Connected\". claude and this tool use "
                  "the same folder only when TESSARY_CAPTURE_ROOT is set alike for both, or for neither.");
  }
  // pluginVersion is written as null when the handshake carried none, which checkEvents reads as a
  // hand registration.
  json::Value handshake = json::Value::object({
      {"connectedAt", json::Value::number(connection->connectedAt)},
      {"pluginVersion",
       connection->pluginVersion ? json::Value::string(*connection->pluginVersion) : json::Value::null()},
  });
  if (std::optional<std::string> at = CaptureCtl::isoTime(connection->connectedAt)) {
    handshake.set("connectedTime", json::Value::string(*at));
  }
  return passed("handshake",
                CaptureCtl::localTime(connection->connectedAt, true) + ", " +
                    (connection->pluginVersion ? "plug-in version " + *connection->pluginVersion
                                               : std::string("no plug-in version")),
                std::move(handshake));
}

// 4. Hook events, measured against the last handshake and the time capture
// was last switched on. `waiting` is set when all is in order but no
// conversation has come since the handshake.
Check checkEvents(const HookCaptureStore& store, const Places& places, const CaptureConnection& connection,
                  const std::optional<CapturePolicy>& policy, bool& waiting) {
  std::optional<double> hookEventAt;
  try {
    hookEventAt = lastHookEventAt(store);
  } catch (const std::exception& e) {
    // An unreadable event folder is reported as a problem of this check rather than ending the
    // run.
    return failed("events", "unreadable", "The event files cannot be read: " + std::string(e.what()) + ".",
                  "Move what is not an event file out of " + quoted(store.eventsDirectory()) + ".");
  }
  const std::string when = CaptureCtl::localTime(connection.connectedAt, true);
  json::Value details = json::Value::object({
      {"lastEvent", connection.lastEvent ? json::Value::string(*connection.lastEvent) : json::Value::null()},
      {"lastEventAt", connection.lastEventAt ? json::Value::number(*connection.lastEventAt) : json::Value::null()},
      {"lastHookEventAt", hookEventAt ? json::Value::number(*hookEventAt) : json::Value::null()},
  });
  if (connection.lastEventAt) {
    if (std::optional<std::string> at = CaptureCtl::isoTime(*connection.lastEventAt)) {
      details.set("lastEventTime", json::Value::string(*at));
    }
  }
  if (hookEventAt) {
    if (std::optional<std::string> at = CaptureCtl::isoTime(*hookEventAt)) {
      details.set("lastHookEventTime", json::Value::string(*at));
    }
  }
  // The first event a receiver files on a folder without a connection record
  // stamps the handshake time too, so an event at the handshake's time counts.
  if (hookEventAt && *hookEventAt >= connection.connectedAt) {
    return passed("events", "last hook event at " + CaptureCtl::localTime(*hookEventAt, true), std::move(details));
  }
  const std::string fromPlugin = "The hooks come with the Tavix plug-in: " + loadPlugin(places) + ".";
  // No plug-in version and no hook event ever means the receiver was started without the plug-in's
  // hooks.
  if (!connection.pluginVersion && !hookEventAt) {
    return failed("events", "none from hooks; registered by hand",
                  "The last handshake (" + when + ") carried no plug-in version and no hook has sent an event: the "
                  "receiver was registered by hand (\"claude mcp add\" or a .mcp.json), which sets up no hooks. "
                  "Calls the model makes itself do not capture the conversation.",
                  "Remove the receiver registered by hand (\"claude mcp remove tavix\") and use the plug-in. " +
                      fromPlugin,
                  std::move(details));
  }
  // Example: handshake at 10:00, capture switched on at 10:05, latest hook event at 9:50; nothing
  // after 10:05 can be expected yet, so this is waiting rather than a problem.
  if (policy && connection.connectedAt < policy->lastSwitchedOn()) {
    waiting = true;
    return passed("events",
                  "waiting for a conversation: the last handshake (" + when + ") came before capture was switched on",
                  std::move(details));
  }
  // Hooks did send events before the handshake, so they work and merely have had no conversation
  // since.
  if (hookEventAt) {
    waiting = true;
    return passed("events",
                  "waiting for a conversation: hooks sent events until " +
                      CaptureCtl::localTime(*hookEventAt, true) + ", none since the last handshake (" + when + ")",
                  std::move(details));
  }
  // A plug-in handshake with no hook event ever filed means the hooks are not reaching the
  // receiver.
  return failed("events", "none from hooks",
                "No hook has sent an event (the last handshake was " + when +
                    "): a client started the receiver, but no hooks are sending it events.",
                fromPlugin + " Remove a receiver registered by hand (\"claude mcp remove tavix\"): it has no hooks. If "
                             "claude has only just started, send it a prompt, then run \"" +
                    std::string(kProgram) + " doctor\" again.",
                std::move(details));
}

// The client's memory of failed starts: a server it could not start is not
// started again for a while, whatever was mended meanwhile.
Check checkClient(const Places& places, double now) {
  // The client keeps this file in its own settings folder.
  const std::string path = places.clientConfig + "/mcp-needs-auth-cache.json";
  json::Value details = json::Value::object({{"path", json::Value::string(path)}});
  std::optional<double> failedAt;
  try {
    std::optional<files::Attributes> attributes = files::linkAttributes(path);
    // Only a regular file under 1 MiB is read; anything else counts as no record.
    if (attributes && attributes->type == files::FileType::Regular && attributes->size < (1 << 20)) {
      json::Value cache = json::parse(files::readFile(path));
      const json::Value* entry = cache.isObject() ? cache.find(kServerName) : nullptr;
      const json::Value* stamp = entry && entry->isObject() ? entry->find("timestamp") : nullptr;
      // The stamp is in milliseconds since 1970; dividing by 1000 and subtracting kUnixTimeOf2001
      // puts it on the same scale as now. Example: 978307200000 gives 0.
      if (stamp && stamp->asDouble()) failedAt = *stamp->asDouble() / 1000 - kUnixTimeOf2001;
    }
  } catch (const std::exception&) {
    // The client's own file, in a form it may change: what cannot be read
    // says nothing about a failed start.
  }
  // With no record, or one at least kFailedStartSeconds old, the client will start the receiver
  // again, so the check passes.
  if (!failedAt || now - *failedAt >= kFailedStartSeconds) {
    return passed("client", "no recent failed start remembered", std::move(details));
  }
  const std::string at = CaptureCtl::localTime(*failedAt, true);
  // The time from which the client starts the receiver again without being asked.
  const std::string until = CaptureCtl::localTime(*failedAt + kFailedStartSeconds, true);
  details.set("failedAt", json::Value::number(*failedAt));
  return failed("client", "a failed start at " + at + " remembered",
                "claude remembers that it could not start the receiver at " + at + " (in " + path +
                    "): until " + until + " it does not start it for a new session, so nothing is captured, even "
                    "once the cause is mended.",
                "In claude, type /mcp, choose " + std::string(kServerName) +
                    " and Reconnect; or, with no claude running, remove the record (\"rm " + quoted(path) +
                    "\", which holds only the client's failed starts); or wait until " + until + ".",
                std::move(details));
}

// Runs the receiver on one ping, with nothing else: a ping touches no
// folder. Answers why it did not answer, or nothing when it did.
std::optional<std::string> pingReceiver(const std::string& path) {
  process::Child child;
  try {
    // The receiver gets its own path as its only argument.
    child = process::startWithPipes(path, {path});
  } catch (const PosixError& e) {
    // A failure to make the pipes is told apart from a failure to start by the message's prefix.
    const bool noPipe = std::string_view(e.what()).starts_with("pipe: ");
    return std::string(noPipe ? "no pipe: " : "it could not be started: ") + std::strerror(e.code());
  }
  // A receiver that ends before reading must not end this program.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // SIGPIPE is ignored only around the write and the previous handler is restored right after, so
  // a receiver that exits early makes the write fail instead of killing this program.
  sigaction(SIGPIPE, &ignore, &previous);
  try {
    files::writeAll(child.input.get(), kPingRequest, "the receiver's input");
  } catch (const PosixError&) {
    // a failed write shows as a missing answer
  }
  // Closing the receiver's input gives it end-of-file after the single request.
  child.input.reset();
  sigaction(SIGPIPE, &previous, nullptr);

  std::string out, err;
  bool outOpen = true, errOpen = true, timedOut = false;
  // One deadline covers all reading, however many polls it takes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPingMilliseconds);
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // poll ignores an entry whose descriptor is -1, so a stream already at end-of-file is no
    // longer watched.
    pollfd fds[2] = {{outOpen ? child.output.get() : -1, POLLIN, 0}, {errOpen ? child.errors.get() : -1, POLLIN, 0}};
    int ready = files::waitForEvents(fds, 2, static_cast<int>(left.count()));
    // An interrupted wait is retried with the remaining time worked out again.
    if (ready < 0 && errno == EINTR) continue;
    // Any other poll failure stops reading; what was read so far still decides whether the
    // receiver answered.
    if (ready < 0) break;
    char buffer[4096];
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t n = files::readSome(fds[k].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Both end-of-file (0) and a read error close that stream for the loop.
      if (n <= 0) {
        (k == 0 ? outOpen : errOpen) = false;
        continue;
      }
      std::string& into = k == 0 ? out : err;
      // Each stream keeps at most about 64 KiB; later data is still read and dropped, so the
      // receiver is not blocked on a full pipe.
      if (into.size() < 65536) into.append(buffer, static_cast<size_t>(n));
    }
  }
  // The pipes are closed before waiting, so a receiver still writing gets an error rather than
  // blocking.
  child.output.reset();
  child.errors.reset();
  // The receiver is killed only after a timeout; otherwise both its outputs had ended and it is
  // simply waited for.
  if (timedOut) process::killChild(child.pid);
  // If the wait fails, status 0 is used, which reads as a normal exit and falls to the plain "did
  // not answer" reason.
  int status = process::waitForExit(child.pid).value_or(0);
  // A substring test, not a parse: any output containing both pieces counts as an answer.
  bool answered = out.find("\"id\":1") != std::string::npos && out.find("\"result\"") != std::string::npos;
  // An answer that came but was followed by the receiver not ending its outputs within the
  // deadline still counts as a failure.
  if (answered && !timedOut) return std::nullopt;
  std::string why;
  if (timedOut) {
    why = "it did not answer a ping within " + std::to_string(kPingMilliseconds / 1000) + " seconds";
  } else if (WIFSIGNALED(status)) {
    why = "it was ended by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    why = "it ended with status " + std::to_string(WEXITSTATUS(status)) + " without answering a ping";
  } else {
    why = "it did not answer a ping";
  }
  // Only the first line of the receiver's error output is added to the reason, and nothing when it
  // wrote none.
  size_t lineEnd = err.find('\n');
  std::string firstLine = err.substr(0, lineEnd);
  if (!firstLine.empty()) why += ": " + firstLine;
  return why;
}

// 5. The receiver's executable.
Check checkReceiver(const Places& places) {
  std::string path;
  // The first candidate that exists wins, in the order defaultPlaces built: this program's own
  // folder, then each PATH folder.
  for (const std::string& candidate : places.receivers) {
    if (::access(candidate.c_str(), F_OK) == 0) {
      path = candidate;
      break;
    }
  }
  if (path.empty()) {
    std::string looked;
    // Joins the candidates with ", " for the message; with no candidates the parenthesis is left
    // out.
    for (const std::string& candidate : places.receivers) looked += (looked.empty() ? "" : ", ") + candidate;
    return failed("receiver", "not found",
                  "No tavix-capture receiver was found" + (looked.empty() ? std::string() : " (looked at " + looked + ")") +
                      ".",
                  "Build it (\"cmake --build build/release\" in the source folder) or install it (\"sudo cmake "
                  "--install build/release\").");
  }
  json::Value details = json::Value::object({{"path", json::Value::string(path)}});
  std::optional<files::Attributes> own = files::linkAttributes(path);
  // access with X_OK succeeds on a searchable folder, so a folder is ruled out separately.
  if ((own && own->type == files::FileType::Directory) || access(path.c_str(), X_OK) != 0) {
    return failed("receiver", path + " is not an executable file",
                  path + " is not an executable file: the client cannot start it.",
                  "Build or install it again (\"cmake --build build/release\", \"sudo cmake --install build/release\").",
                  std::move(details));
  }
  // The receiver is started only once it is known to be an executable file.
  if (std::optional<std::string> why = pingReceiver(path)) {
    return failed("receiver", path + " does not run", path + " does not run: " + *why + ".",
                  "Build or install it again (\"cmake --build build/release\", \"sudo cmake --install build/release\").",
                  std::move(details));
  }
  return passed("receiver", path + " answers", std::move(details));
}

// A field as printed on a terminal: what the folder holds cannot move the
// cursor, recolour the screen or break the line.
std::string shown(const std::string& text) { return CapturedEvents::oneLine(text, kFieldCharacters); }

json::Value toJSON(const Check& check) {
  // Problem and fix appear only for failures, and each detail becomes a top-level member beside
  // check, ok and found.
  json::Object members{{"check", json::Value::string(check.name)},
                       {"ok", json::Value::boolean(check.ok)},
                       {"found", json::Value::string(check.found)}};
  if (!check.ok) {
    members.push_back({"problem", json::Value::string(check.problem)});
    members.push_back({"fix", json::Value::string(check.fix)});
  }
  for (const json::Member& member : check.details.asObject()) members.push_back(member);
  return json::Value::object(std::move(members));
}

void printJSON(const Report& report, const std::optional<std::string>& error, std::ostream& out) {
  json::Array checks;
  for (const Check& check : report.checks) checks.push_back(toJSON(check));
  json::Array problems;
  for (const Check& check : report.checks) {
    if (!check.ok) problems.push_back(json::Value::string(check.name));
  }
  // An error makes the whole result not ok, and waiting is reported only for a result that is ok.
  bool ok = !error && report.ok();
  json::Value object = json::Value::object({
      {"folder", json::Value::string(report.folder)},
      {"ok", json::Value::boolean(ok)},
      {"waiting", json::Value::boolean(ok && report.waiting)},
      {"problem", problems.empty() || error ? json::Value::null() : problems.front()},
      {"problems", json::Value::array(std::move(problems))},
      {"checks", json::Value::array(std::move(checks))},
  });
  if (error) object.set("error", json::Value::string(*error));
  // Bytes that are not UTF-8 and characters that would act on a terminal
  // are written as status --json writes them.
  out << CapturedEvents::terminalSafeJSON(json::toString(object)) << "\n";
}

}  // namespace

// Builds the places to examine from the environment and from where this program's executable lies.
Places defaultPlaces(const process::Environment& environment) {
  Places places;
  if (auto setting = environment.find(AppIdentity::kCaptureRootVariable); setting != environment.end()) {
    // An empty setting is kept as empty, so checkSetting can report it.
    places.rootSetting = setting->second;
  }
  // An empty value for the client's settings folder is treated like an unset one.
  if (auto config = environment.find("CLAUDE_CONFIG_DIR"); config != environment.end() && !config->second.empty()) {
    places.clientConfig = config->second;
  } else {
    try {
      // Without a home folder clientConfig stays empty, and examine then skips the client check.
      places.clientConfig = process::homeFolder(environment) + "/.claude";
    } catch (const std::exception&) {
      // No home folder: the client's settings are nowhere to be found.
    }
  }
  // seen keeps each candidate once, so this program's own folder appearing on PATH is not listed
  // twice.
  std::set<std::string> seen;
  auto add = [&](const std::string& path) {
    if (seen.insert(path).second) places.receivers.push_back(path);
  };
  std::string self = ownExecutable();
  std::string folder = self.empty() ? std::string() : files::parentPath(self);
  if (!folder.empty()) add(folder + "/tavix-capture");
  for (const std::string& onPath : pathFolders(environment)) add(onPath + "/tavix-capture");
  // Without this program's own location no plug-in folder can be derived, so pluginFolder and
  // marketplace stay empty.
  if (folder.empty()) return places;

  // An installed layout: bin/../share/tavix-capture holds the plug-in, and the share folder itself
  // serves as the marketplace.
  std::string share = process::standardisePath(folder + "/../share/tavix-capture", "/");
  if (isFile(share + "/claude-plugin/.claude-plugin/plugin.json")) {
    places.pluginFolder = share + "/claude-plugin";
    places.marketplace = share;
    return places;
  }
  // A build folder of a source checkout: build/release, or build itself.
  for (const char* up : {"/../../plugin", "/../plugin"}) {
    std::string plugin = process::standardisePath(folder + up, "/");
    if (isFile(plugin + "/.claude-plugin/plugin.json")) {
      places.pluginFolder = plugin;
      break;
    }
  }
  return places;
}

// Runs the checks in order from the most basic; exceptions from attributesOf and folder listing
// propagate to run as CouldNotLook.
Report examine(const HookCaptureStore& store, const Places& places, double now) {
  Report report;
  report.folder = store.root();
  if (std::optional<Check> setting = checkSetting(places)) report.checks.push_back(std::move(*setting));
  bool readable = false;
  std::optional<CapturePolicy> policy;
  // When the store names no folder, the folder, policy, handshake and events checks are skipped;
  // the receiver and client checks still run.
  if (store.namesFolder()) {
    for (Check& check : checkFolder(store, readable)) report.checks.push_back(std::move(check));
    if (readable) report.checks.push_back(checkPolicy(store, policy));
  }
  // The receiver check runs whatever the folder checks found.
  report.checks.push_back(checkReceiver(places));
  if (!places.clientConfig.empty()) report.checks.push_back(checkClient(places, now));
  if (readable) {
    std::optional<CaptureConnection> connection;
    report.checks.push_back(checkHandshake(store, places, connection));
    // While capture is off nothing is filed, so no event says anything of
    // the hooks.
    if (connection && policy && policy->enabled) {
      // checkEvents needs a handshake record and a policy that is switched on; report.waiting is
      // set only through it.
      report.checks.push_back(checkEvents(store, places, *connection, policy, report.waiting));
    }
  }
  return report;
}

int run(const HookCaptureStore& store, const Places& places, bool asJSON, CaptureCtl::Console& console) {
  // The folder is filled in beforehand so that the JSON written on an error still names it, with
  // no checks, since examine threw before any were returned.
  Report report;
  report.folder = store.root();
  try {
    report = examine(store, places, console.now());
  } catch (const std::exception& e) {
    std::string error = std::string("could not look at ") + store.root() + ": " + e.what();
    // On an error the JSON result goes to the output and the message to the error stream, in both
    // modes.
    if (asJSON) printJSON(report, error, console.out);
    console.err << kProgram << ": doctor " << shown(error) << "\n";
    return kCouldNotLook;
  }
  if (asJSON) {
    printJSON(report, std::nullopt, console.out);
    // JSON mode returns the same exit codes as the text mode below.
    return report.ok() ? kAllWell : kProblem;
  }
  const size_t width = console.width;
  std::ostream& out = console.out;
  out << CaptureCtl::wrapText("Capture folder: " + shown(report.folder), width) << "\n";
  for (const Check& check : report.checks) {
    std::string name = check.name;
    // Names are padded to 10 characters so the found texts line up; longer names are kept whole.
    name.resize(std::max<size_t>(name.size(), 10), ' ');
    out << CaptureCtl::wrapText(std::string(check.ok ? "  ok       " : "  PROBLEM  ") + name + " " + shown(check.found),
                                width)
        << "\n";
  }
  if (report.ok()) {
    out << (report.waiting ? "All is well: capture is on, waiting for a conversation.\n"
                           : "All is well: capture is on and the hooks are sending events.\n");
    return kAllWell;
  }
  size_t count = 0;
  for (const Check& check : report.checks) count += check.ok ? 0 : 1;
  // The count is printed only when there is more than one problem.
  if (count > 1) out << "\n" << count << " problems, the most basic first:\n";
  // Problems are printed in check order, which is examine's order, with each one's fix right after
  // it.
  for (const Check& check : report.checks) {
    if (check.ok) continue;
    out << "\n" << CaptureCtl::wrapText(shown(check.problem), width) << "\n";
    out << CaptureCtl::wrapText("Fix: " + shown(check.fix), width) << "\n";
  }
  return kProblem;
}

}  // namespace tavix::Doctor
