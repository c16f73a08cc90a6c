#include "ctl/event_listing.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ctl/capture_folder.h"
#include "ctl/captured_events.h"
#include "ctl/conversation_lookup.h"
#include "ctl/text_pattern.h"
#include "ctl/times.h"
#include "digest/capture_digest.h"
#include "json/json.h"
#include "store/capture_layout.h"
#include "text/unicode_text.h"

namespace tavix::CaptureCtl {
namespace {

// Events shown before following, when --lines is not given.
constexpr size_t kFollowLines = 10;
// The width of the event column: the longest hook event name.
constexpr size_t kKindColumns = 16;

const std::string kAskedMarker = "[Tavix asked for the person's message]";
const std::string kAskedShort = "[asked]";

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
  // The session keys of those conversations, so that each heading's key is
  // cut where it is unique among them, as the digests are.
  void knowKeys(const std::vector<std::string>& keys) {
    for (const auto& [key, length] : shortLengths(keys)) {
      size_t& known = keyLength_[key];
      known = std::max(known, length);
    }
  }

  // One event's row, under a heading when the conversation changes. `key` is
  // the conversation's session key, when its file tells it.
  void event(const std::string& digest, const std::optional<std::string>& key,
             const CapturedEvents::EventSummary& event) {
    std::ostream& out = console_.out;
    if (!headed_) {
      out << fit("  " + pad("TIME", 19) + "  " + pad("EVENT", kKindColumns) + "  WHAT") << "\n";
      headed_ = true;
    }
    if (digest != current_) {
      if (!current_.empty()) out << "\n";
      size_t length = shortLength_.count(digest) ? shortLength_[digest] : kShortDigest;
      std::string heading = "Conversation " + shown(digest.substr(0, length));
      if (key) {
        auto length = keyLength_.find(*key);
        heading += " (session " + shortSessionKey(*key, length == keyLength_.end() ? kShortDigest : length->second) + ")";
      }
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
  std::map<std::string, size_t> keyLength_;
  std::map<std::string, std::string> labels_;  // read once per conversation
  std::string current_;
  bool headed_ = false;
};

// Writes one event for scripts: the conversation's digest (its file's name,
// escaped as any string) and session key (null when its file holds none), the
// time in ISO 8601 and the stored line, whose value is unchanged
// (terminalSafeJSON changes only how it is written).
void printJSON(std::ostream& out, const std::string& digest, const std::optional<std::string>& key,
               std::optional<double> at, std::string_view line) {
  std::optional<std::string> time = at ? isoTime(*at) : std::nullopt;
  std::string record = "{\"session\":";
  json::writeString(text::repairUtf8(digest), record, /*escapeSlash=*/false);
  record += ",\"sessionKey\":";
  if (key) {
    json::writeString(text::repairUtf8(*key), record, /*escapeSlash=*/false);
  } else {
    record += "null";
  }
  record += ",\"time\":";
  record += time ? "\"" + *time + "\"" : std::string("null");
  record += ",\"event\":";
  record += line;
  record += "}";
  out << CapturedEvents::terminalSafeJSON(record) << "\n";
}

// What the event column calls an event: its hook event, "first message",
// "review", or the tool it came through.
std::string kindOf(const json::Value& event) {
  const std::string* tool = event.findString("tool");
  if (tool == nullptr) return "-";
  if (*tool == "capture_first_message") return "first message";
  if (*tool == "submit_review") return "review";
  if (*tool == "capture_event") {
    const json::Value* arguments = event.find("arguments");
    const std::string* hook = arguments ? arguments->findString("hook_event_name") : nullptr;
    return hook && !hook->empty() ? *hook : "-";
  }
  return tool->empty() ? "-" : *tool;
}

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Whether any string in the event (not its keys) has a match: walked with
// a stack of its own, so that nesting costs no call depth.
bool anyStringMatches(const json::Value& event, const TextPattern& pattern) {
  std::vector<const json::Value*> pending{&event};
  while (!pending.empty()) {
    const json::Value* value = pending.back();
    pending.pop_back();
    if (value->isString()) {
      if (pattern.foundIn(value->asString())) return true;
    } else if (value->isArray()) {
      for (const json::Value& element : value->asArray()) pending.push_back(&element);
    } else if (value->isObject()) {
      for (const json::Member& member : value->asObject()) pending.push_back(&member.value);
    }
  }
  return false;
}

// One event read from a file, held until it is known to be among those shown.
struct HeldEvent {
  std::string digest;
  size_t conversation;  // the conversation's place in the listing, newest first
  size_t sequence;      // its place in its file
  std::string line;
  json::Value parsed;
  double at;
};

// One run of "events": the options, the folder held for it, the printer, and
// where reading each conversation's file stands. It lists everything (since
// a time) or the last few events, then, when following, looks again at
// every poll and shows what was filed since.
class EventListing {
 public:
  EventListing(const HookCaptureStore& store, const EventsOptions& options, Console& console)
      : store_(store), options_(options), console_(console), printer_(console) {}

  int run() {
    // The folder is held by descriptor for the listing, and again for each
    // look of a follower.
    folder_ = holdFolder(store_);
    if (!folder_.root.present() && !options_.follow) requireFolder(store_);
    // Without a folder there is nothing to name yet: the wait for the folder
    // is the one note.
    if (options_.session) {
      only_ = resolveConversation(store_, folder_, *options_.session, options_.follow,
                                  folder_.root.present() ? &console_.err : nullptr);
    }
    since_ = readTime("--since", options_.since);
    until_ = readTime("--until", options_.until);
    if (options_.grep) {
      try {
        pattern_ = std::make_unique<TextPattern>(*options_.grep, options_.ignoreCase);
      } catch (const std::invalid_argument& e) {
        throw Failure("--grep: " + typedText(*options_.grep) + " is not a regular expression: " + e.what());
      }
    }
    for (const std::string& kind : options_.kinds) kinds_.push_back(lowerCase(kind));
    const bool folderFromStart = folder_.root.present();
    if (!folderFromStart && !waitForFolder()) return kDone;
    limit_ = options_.lines ? *options_.lines : options_.follow ? kFollowLines : SIZE_MAX;
    readFrom(folder_.events);

    std::vector<CapturedEvents::Conversation> listed = CapturedEvents::conversations(folder_.events);
    if (only_) {
      std::erase_if(listed, [&](const auto& c) { return c.digest != *only_; });
    }
    printer_.know(listed);
    if (!options_.json) {
      std::vector<std::string> digests;
      for (const auto& conversation : listed) digests.push_back(conversation.digest);
      knowKeys(digests);
    }
    if (!options_.follow && !options_.json && listed.empty()) {
      if (only_) console_.err << "No conversation " << shown(*only_) << " in " << shown(store_.root()) << ".\n";
      if (!only_) console_.err << "No events captured in " << shown(store_.root()) << " yet.\n";
    }
    // A follower says what it waits for, in one write, as the listing says
    // there is nothing to list (after waiting for the folder, that wait's
    // notes have said it).
    if (options_.follow && folderFromStart && !only_ && listed.empty()) {
      console_.err << "No events captured in " + shown(store_.root()) + " yet; waiting for them.\n";
    }
    if (!options_.follow && !options_.noPager) console_.page();

    if (limit_ == SIZE_MAX) {
      listAll(listed);
    } else {
      listLast(listed);
    }
    // Filters that leave nothing say so, as an empty folder does.
    const bool filtered = since_ || until_ || pattern_ || !kinds_.empty();
    if (!options_.follow && !options_.json && filtered && shownCount_ == 0 && !listed.empty()) {
      console_.err << "No events match the options given.\n";
    }
    if (options_.follow) follow();
    checkOutput(console_);
    if (skipped_ > 0) {
      console_.err << kProgram << ": skipped " << plural(skipped_, "line", "lines") << " that "
                   << (skipped_ == 1 ? "is" : "are")
                   << " not a whole event (left by a writer that was interrupted while filing)\n";
    }
    return kDone;
  }

 private:
  // Where reading a conversation's file stands, and the follower's last look
  // that found the file.
  struct Followed {
    CapturedEvents::EventCursor cursor;
    std::string digest;
    uint64_t seen = 0;
  };

  // A follower waits for the folder, as tail -F waits for a file: it says
  // so once, looks again at every poll, and says when the folder is there.
  // Each note is written whole, in one piece. False when stopped first.
  bool waitForFolder() {
    console_.err << std::string(kProgram) + ": the capture folder " + shown(store_.root()) +
                        " does not exist yet; waiting for it (\"" + kProgram + " enable\" creates it)\n";
    for (;;) {
      if (console_.stopRequested()) return false;
      if (console_.waitWatchingOutput(console_.pollInterval)) throw ReaderGone{};
      if (console_.stopRequested()) return false;
      folder_ = holdFolder(store_);
      if (folder_.root.present()) break;
    }
    console_.err << std::string(kProgram) + ": the capture folder " + shown(store_.root()) +
                        " has appeared; following it\n";
    return true;
  }

  void show(const std::string& digest, std::string_view line, const json::Value& parsed, std::optional<double> at) {
    ++shownCount_;
    if (options_.json) {
      printJSON(console_.out, digest, keyOf(digest, &parsed), at, line);
    } else {
      printer_.event(digest, keyOf(digest, &parsed),
                     CapturedEvents::summarise(parsed, console_.width > 0 ? 400 : kExcerptCharacters));
    }
  }

  // Parses a line; a line that is not a whole event (torn by a writer that
  // was killed) is counted and passed over.
  bool parse(std::string_view line, json::Value& parsed) {
    try {
      parsed = json::parse(line);
    } catch (const std::exception&) {
      ++skipped_;
      return false;
    }
    if (!parsed.isObject()) {
      ++skipped_;
      return false;
    }
    return true;
  }

  static std::optional<double> timeOf(const json::Value& parsed) {
    const json::Value* at = parsed.find("at");
    std::optional<double> value = at ? at->asDouble() : std::nullopt;
    return value && std::isfinite(*value) ? std::optional<double>(*value) : std::nullopt;
  }

  // A time given on the command line, as --since and --until take it.
  std::optional<double> readTime(const char* option, const std::optional<std::string>& text) const {
    if (!text) return std::nullopt;
    return requireTime(option, *text, console_.now());
  }

  // Whether an event passes the filters: its time, kind and texts.
  bool wanted(const json::Value& parsed, std::optional<double> at) const {
    if (since_ && !(at && *at >= *since_)) return false;
    if (until_ && !(at && *at <= *until_)) return false;
    if (!kinds_.empty() && std::find(kinds_.begin(), kinds_.end(), lowerCase(kindOf(parsed))) == kinds_.end()) {
      return false;
    }
    return !pattern_ || anyStringMatches(parsed, *pattern_);
  }

  // The session key of a conversation: the one an event of it carries (whose
  // digest is the conversation's), else the one its file holds near its
  // start, read once.
  const std::optional<std::string>& keyOf(const std::string& digest, const json::Value* event = nullptr) {
    auto [known, added] = keys_.try_emplace(digest);
    if (known->second) return known->second;
    const json::Value* arguments = event ? event->find("arguments") : nullptr;
    const std::string* carried = arguments ? arguments->findString("tavix_session_key") : nullptr;
    if (carried && !carried->empty() && CaptureDigest::string(*carried) == digest) {
      known->second = *carried;
    } else if (added && reading_ != nullptr) {
      known->second = storedSessionKey(*reading_, digest);
    }
    return known->second;
  }

  // Tells the printer the session keys of these conversations.
  void knowKeys(const std::vector<std::string>& digests) {
    std::vector<std::string> keys;
    for (const std::string& digest : digests) {
      if (const std::optional<std::string>& key = keyOf(digest)) keys.push_back(*key);
    }
    printer_.knowKeys(keys);
  }

  // The "events" folder of the listing, or of a follower's current look.
  void readFrom(const CapturedEvents::FolderReader& events) {
    reading_ = &events;
    printer_.readFrom(events);
  }

  // Files are opened one at a time, only while they are read; a follower
  // reads on from where the last read stopped.
  CapturedEvents::EventCursor& cursorFor(const CapturedEvents::Conversation& conversation) {
    Followed& followed = cursors_[conversation.name];
    followed.digest = conversation.digest;
    followed.seen = look_;
    return followed.cursor;
  }

  // Shows the lines filed in a conversation since its last read; in reverse,
  // the lines shown are held (as text: a parsed event takes several times its
  // size) until the last is read.
  const CapturedEvents::EventCursor& showNew(const CapturedEvents::FolderReader& events,
                                             const CapturedEvents::Conversation& conversation) {
    CapturedEvents::EventCursor& cursor = cursorFor(conversation);
    std::vector<std::string> held;
    cursor.readNew(events, conversation, [&](std::string_view line) {
      json::Value parsed;
      if (!parse(line, parsed)) return;
      std::optional<double> at = timeOf(parsed);
      if (!wanted(parsed, at)) return;
      if (options_.reverse) {
        held.emplace_back(line);
      } else {
        show(conversation.digest, line, parsed, at);
      }
    });
    for (auto line = held.rbegin(); line != held.rend(); ++line) {
      json::Value parsed = json::parse(*line);
      show(conversation.digest, *line, parsed, timeOf(parsed));
      std::string().swap(*line);
    }
    return cursor;
  }

  // Everything (since a time): straight through, newest conversation first.
  void listAll(const std::vector<CapturedEvents::Conversation>& listed) {
    for (const CapturedEvents::Conversation& conversation : listed) {
      const CapturedEvents::EventCursor& cursor = showNew(folder_.events, conversation);
      if (!options_.follow && cursor.insideLine()) ++skipped_;
      checkOutput(console_);
      // Ctrl-C ends a long listing as it would without the stop handler.
      if (!options_.follow && console_.stopRequested()) throw Interrupted{};
    }
  }

  // The last `limit_` events of all the conversations, by the time they were
  // filed: each file keeps at most that many, then the newest win.
  void listLast(const std::vector<CapturedEvents::Conversation>& listed) {
    std::vector<HeldEvent> held;
    for (size_t index = 0; index < listed.size(); ++index) {
      const CapturedEvents::Conversation& conversation = listed[index];
      CapturedEvents::EventCursor& cursor = cursorFor(conversation);
      std::deque<HeldEvent> last;
      size_t sequence = 0;
      cursor.readNew(folder_.events, conversation, [&](std::string_view line) {
        json::Value parsed;
        if (!parse(line, parsed)) return;
        std::optional<double> at = timeOf(parsed);
        if (limit_ == 0 || !wanted(parsed, at)) return;
        last.push_back({conversation.digest, index, sequence++, std::string(line), std::move(parsed),
                        at.value_or(-std::numeric_limits<double>::infinity())});
        if (last.size() > limit_) last.pop_front();
      });
      if (!options_.follow && cursor.insideLine()) ++skipped_;
      std::move(last.begin(), last.end(), std::back_inserter(held));
    }
    auto byTime = [](const HeldEvent& a, const HeldEvent& b) {
      if (a.at != b.at) return a.at < b.at;
      if (a.conversation != b.conversation) return a.conversation > b.conversation;
      return a.sequence < b.sequence;
    };
    std::stable_sort(held.begin(), held.end(), byTime);
    if (held.size() > limit_) held.erase(held.begin(), held.end() - static_cast<ptrdiff_t>(limit_));
    if (!options_.follow) {
      // Grouped as without a limit: newest conversation first, file order
      // (last first in reverse).
      const bool reverse = options_.reverse;
      std::stable_sort(held.begin(), held.end(), [reverse](const HeldEvent& a, const HeldEvent& b) {
        if (a.conversation != b.conversation) return a.conversation < b.conversation;
        return reverse ? a.sequence > b.sequence : a.sequence < b.sequence;
      });
    }
    for (const HeldEvent& event : held) {
      show(event.digest, event.line, event.parsed, timeOf(event.parsed));
    }
    checkOutput(console_);
  }

  // Each look holds the folder anew, lists it and compares each file's
  // identity, size and time with what was read: a file that did not change
  // is not opened, and costs its listing and one fstatat. Newly filed
  // events come in file order per conversation; conversations that changed
  // are read in the order of their last change.
  void follow() {
    folder_ = HeldFolder{};
    const std::string onlyName = only_ ? capture_layout::eventFileName(*only_) : std::string();
    while (!console_.stopRequested()) {
      if (console_.waitWatchingOutput(console_.pollInterval)) throw ReaderGone{};
      if (console_.stopRequested()) break;
      ++look_;
      CapturedEvents::FolderReader events =
          CapturedEvents::FolderReader::openIfPresent(store_.root()).openFolderIfPresent(capture_layout::kEventsFolder);
      readFrom(events);
      std::vector<CapturedEvents::Conversation> changed;
      bool appeared = false;
      CapturedEvents::forEachEventFile(events, [&](std::string_view name, const CapturedEvents::ItemState& state) {
        if (only_ && name != onlyName) return;
        auto followed = cursors_.find(name);
        if (followed != cursors_.end()) {
          followed->second.seen = look_;
          if (followed->second.cursor.unchanged(state)) return;
        } else {
          appeared = true;
        }
        changed.push_back(CapturedEvents::conversation(events, name, state));
      });
      // Forget the files that are gone (deleted, cleared or pruned): one
      // filed anew under the same name is read from its start.
      std::erase_if(cursors_, [&](const auto& followed) { return followed.second.seen != look_; });
      if (appeared && !options_.json) {
        std::vector<std::string> digests;
        for (const auto& [name, followed] : cursors_) digests.push_back(followed.digest);
        for (const CapturedEvents::Conversation& conversation : changed) digests.push_back(conversation.digest);
        printer_.know(digests);
        knowKeys(digests);
      }
      std::sort(changed.begin(), changed.end(), [](const auto& a, const auto& b) {
        if (a.modified != b.modified) return a.modified < b.modified;  // oldest change first, as they happened
        return a.digest > b.digest;
      });
      for (const CapturedEvents::Conversation& conversation : changed) showNew(events, conversation);
      checkOutput(console_);
    }
  }

  const HookCaptureStore& store_;
  const EventsOptions& options_;
  Console& console_;
  HeldFolder folder_;
  std::optional<std::string> only_;   // the one conversation shown, by digest
  std::optional<double> since_, until_;
  std::unique_ptr<TextPattern> pattern_;  // --grep's, compiled once
  std::vector<std::string> kinds_;    // --event's, in lower case
  // Session keys by digest, read once each (nothing when a file holds none).
  std::map<std::string, std::optional<std::string>> keys_;
  const CapturedEvents::FolderReader* reading_ = nullptr;
  size_t limit_ = SIZE_MAX;           // events shown before following; SIZE_MAX for all
  EventPrinter printer_;
  int64_t skipped_ = 0;               // lines that are not a whole event
  int64_t shownCount_ = 0;            // events shown
  // By file name; a follower's look counts up from 0.
  std::map<std::string, Followed, std::less<>> cursors_;
  uint64_t look_ = 0;
};

}  // namespace

int events(const HookCaptureStore& store, const EventsOptions& options, Console& console) {
  return EventListing(store, options, console).run();
}

}  // namespace tavix::CaptureCtl
