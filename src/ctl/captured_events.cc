#include "ctl/captured_events.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/errors.h"
#include "text/unicode_text.h"
#include "store/capture_layout.h"
#include "store/prompt.h"

namespace tavix::CapturedEvents {
namespace {

// How much one read of an event file asks for when read by cursor: a buffer
// made once, never cleared before it is read into.
constexpr size_t kCursorChunk = 1 << 16;
// The first bytes of an event file that tell it from a file filed anew: its
// first line's time and generation.
constexpr size_t kHeadBytes = 256;

// A buffer to read an event file through: made for one read of a file,
// never cleared before it is read into.
class ReadBuffer {
 public:
  // (new char[n] leaves the bytes as they are; make_unique would zero them.)
  ReadBuffer() : bytes_(new char[kCursorChunk]) {}
  // The next bytes of the file from `offset` up to `end` (valid until the
  // next call); empty at either end. A reader stops at the size the file had
  // when it was opened (its `end`): a file a writer keeps growing is read
  // once, not on and on.
  std::string_view read(int fd, int64_t offset, int64_t end, const std::string& context) {
    if (offset >= end) return {};
    size_t most = static_cast<size_t>(std::min<int64_t>(end - offset, static_cast<int64_t>(kCursorChunk)));
    return std::string_view(bytes_.get(), files::readAt(fd, bytes_.get(), most, offset, context));
  }

 private:
  std::unique_ptr<char[]> bytes_;
};

// Cuts bytes into lines: hands each complete line to `line`, keeping a line
// whose LF has not come yet in `partial` for the next bytes. Answers how many
// lines were handed over.
template <typename LineHandler>
size_t splitLines(std::string_view bytes, std::string& partial, const LineHandler& line) {
  size_t count = 0;
  while (!bytes.empty()) {
    size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      partial.append(bytes);
      break;
    }
    if (partial.empty()) {
      line(bytes.substr(0, lf));
    } else {
      partial.append(bytes.substr(0, lf));
      line(std::string_view(partial));
      partial.clear();
    }
    ++count;
    bytes.remove_prefix(lf + 1);
  }
  return count;
}

bool isEventFileName(std::string_view name) {
  return capture_layout::hasExtension(name, capture_layout::kEventExtension) && !capture_layout::stemOf(name).empty();
}

// Characters that would let a captured text move the cursor, recolour the
// terminal or reorder what is shown: C0 and C1 controls, DEL, and the
// bidirectional embeddings, overrides and isolates.
bool isUnsafeOnTerminal(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The member that says what a call of a known tool is about.
struct MainArgument {
  std::string_view tool;
  const char* key;
};
constexpr MainArgument kMainArguments[] = {
    {"Bash", "command"},        {"Read", "file_path"},     {"Write", "file_path"}, {"Edit", "file_path"},
    {"MultiEdit", "file_path"}, {"NotebookEdit", "notebook_path"}, {"Grep", "pattern"}, {"Glob", "pattern"},
    {"WebFetch", "url"},        {"WebSearch", "query"},    {"Task", "description"}, {"Agent", "description"},
};

// The tool's main argument, else the first string among the tool input's
// usual members, or the input itself when it is a string.
std::string toolInputText(std::string_view tool, const json::Value* input) {
  if (input == nullptr) return {};
  if (input->isString()) {
    // Hooks that fill their arguments from templates send an object as its
    // compact JSON text: read it as the object it stands for.
    const std::string& text = input->asString();
    if (!text.empty() && text.front() == '{') {
      try {
        json::Value object = json::parse(text);
        if (object.isObject()) return toolInputText(tool, &object);
      } catch (const JsonError&) {
      }
    }
    return text;
  }
  if (!input->isObject()) return {};
  for (const MainArgument& main : kMainArguments) {
    if (main.tool != tool) continue;
    if (const std::string* text = input->findString(main.key); text && !text->empty()) return *text;
  }
  for (const char* key : {"command", "file_path", "pattern", "path", "url", "query", "description", "prompt"}) {
    if (const std::string* text = input->findString(key); text && !text->empty()) return *text;
  }
  for (const json::Member& member : input->asObject()) {
    if (member.value.isString() && !member.value.asString().empty()) return member.value.asString();
  }
  return {};
}

// A value that hooks may send as its compact JSON text (an array or object
// filled in from a template) as the value it stands for; else itself.
json::Value structured(const json::Value& value) {
  if (value.isString()) {
    const std::string& text = value.asString();
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && (text[first] == '[' || text[first] == '{')) {
      try {
        return json::parse(text);
      } catch (const JsonError&) {
      }
    }
  }
  return value;
}

// The tool calls of one step, in a few words: the one call as a tool event
// shows it ("Read: /src/a.cc"), or how many there were and of which tools,
// in the order of their first call ("3 tool calls: Read ×2, Grep").
std::string batchText(const json::Value* calls) {
  if (calls == nullptr) return {};
  json::Value list = structured(*calls);
  if (!list.isArray()) return {};
  const json::Array& array = list.asArray();
  if (array.empty()) return "no tool calls";
  if (array.size() == 1 && array.front().isObject()) {
    const std::string* name = array.front().findString("tool_name");
    if (name && !name->empty()) return excerptText(array.front());
  }
  std::vector<std::pair<std::string, size_t>> tools;  // name, calls
  for (const json::Value& call : array) {
    const std::string* found = call.isObject() ? call.findString("tool_name") : nullptr;
    std::string name = found && !found->empty() ? *found : "?";
    auto same = std::find_if(tools.begin(), tools.end(), [&](const auto& tool) { return tool.first == name; });
    if (same == tools.end()) {
      tools.emplace_back(name, 1);
    } else {
      ++same->second;
    }
  }
  std::string text = std::to_string(array.size()) + " tool calls: ";
  for (size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) text += ", ";
    text += tools[i].first;
    if (tools[i].second > 1) text += " \u00D7" + std::to_string(tools[i].second);
  }
  return text;
}

// Members every hook event carries that say nothing about what happened.
bool isBookkeeping(std::string_view key) {
  for (std::string_view common : {"tavix_session_key", "hook_event_name", "tavix_bridge", "session_id", "prompt_id",
                                  "agent_id", "cwd", "transcript_path", "tool_use_id", "message_id", "turn_id"}) {
    if (key == common) return true;
  }
  return false;
}

// What the row of an event says when the event itself holds no text to
// show: what kind of event it was, or for a kind this tool does not know,
// its first text member ("key: text") or the names of its members.
std::string placeholder(std::string_view tool, std::string_view hookEvent, const json::Value& arguments) {
  if (tool == "capture_event") {
    if (hookEvent == "UserPromptSubmit") return "(empty prompt)";
    if (hookEvent == "PostToolUse") return "(a tool call)";
    if (hookEvent == "PostToolBatch") return "(tool calls)";
    if (hookEvent == "MessageDisplay") return "(no text shown)";
    if (hookEvent == "Stop") return "(end of turn)";
    if (hookEvent == "StopFailure") return "(turn failed)";
  } else if (tool == "capture_first_message") {
    return "(no message)";
  } else if (tool == "submit_review") {
    return "(no question)";
  }
  if (!arguments.isObject() || arguments.asObject().empty()) return "(no arguments)";
  std::string names;
  for (const json::Member& member : arguments.asObject()) {
    if (isBookkeeping(member.key)) continue;
    if (member.value.isString() && !member.value.asString().empty()) return member.key + ": " + member.value.asString();
    names += (names.empty() ? "" : ", ") + member.key;
  }
  return names.empty() ? "(no arguments)" : "(" + names + ")";
}

}  // namespace

FolderReader openSubfolder(const HookCaptureStore& store, const std::string& name) {
  return FolderReader::openIfPresent(store.root()).openFolderIfPresent(name);
}

void forEachEventFile(const FolderReader& events,
                      const std::function<void(std::string_view name, const ItemState& state)>& found) {
  events.forEachName([&](const char* name) {
    if (!isEventFileName(name)) return;
    // Gone since the listing (retention, a deletion): not a conversation any more.
    std::optional<ItemState> state = events.state(name);
    if (!state) return;
    if (state->type != files::FileType::Regular) unexpectedType(events.pathOf(name));
    found(name, *state);
  });
}

Conversation conversation(const FolderReader& events, std::string_view name, const ItemState& state) {
  Conversation conversation;
  conversation.digest = capture_layout::stemOf(name);
  conversation.path = events.pathOf(name);
  conversation.modified = state.modified;
  conversation.name = name;
  conversation.state = state;
  return conversation;
}

std::vector<Conversation> conversations(const FolderReader& events) {
  std::vector<Conversation> found;
  forEachEventFile(events, [&](std::string_view name, const ItemState& state) {
    found.push_back(conversation(events, name, state));
  });
  // Newest first; ties (files written within the same clock tick) by name, so
  // the order does not depend on the file system's listing order.
  std::sort(found.begin(), found.end(), [](const Conversation& a, const Conversation& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.digest < b.digest;
  });
  return found;
}

std::vector<Conversation> conversations(const HookCaptureStore& store) {
  return conversations(openSubfolder(store, capture_layout::kEventsFolder));
}

void EventCursor::restart(const ItemState& state) {
  read_ = state;
  offset_ = 0;
  head_.clear();
  partial_.clear();
}

size_t EventCursor::readNew(const FolderReader& events, const Conversation& listed,
                            const std::function<void(std::string_view)>& line, int64_t upTo) {
  // The same file, no longer and no shorter, not written since: nothing to
  // read, nothing opened.
  if (unchanged(listed.state)) return 0;
  std::optional<OpenFile> file = events.openFile(listed.name);
  if (!file) return 0;  // removed since it was listed
  const ItemState& now = file->state;
  const std::string& context = listed.path;
  if (!read_ || !read_->sameItem(now)) {
    restart(now);
  } else if (now.size < offset_) {
    // Cut back within the line still being written (a writer that failed
    // and removed its part line): that part is forgotten. Shorter than the
    // lines already handed over: another file with the same identity.
    int64_t cut = offset_ - now.size;
    if (cut <= static_cast<int64_t>(partial_.size())) {
      partial_.resize(partial_.size() - static_cast<size_t>(cut));
      if (static_cast<int64_t>(head_.size()) > now.size) head_.resize(static_cast<size_t>(now.size));
      offset_ = now.size;
      read_ = now;
      return 0;
    }
    restart(now);
  } else if (!head_.empty()) {
    // A file whose identity was given to a new one (removed, then filed
    // anew at once) begins differently: its first line has its own time.
    std::string first(head_.size(), '\0');
    size_t got = files::readAt(file->fd.get(), first.data(), first.size(), 0, context);
    if (got != head_.size() || first != head_) restart(now);
  }
  read_ = now;

  size_t count = 0;
  ReadBuffer buffer;
  std::string_view chunk;
  const int64_t end = std::min(now.size, upTo);
  while (!(chunk = buffer.read(file->fd.get(), offset_, end, context)).empty()) {
    if (offset_ < static_cast<int64_t>(kHeadBytes)) {
      head_.append(chunk.substr(0, kHeadBytes - static_cast<size_t>(offset_)));
    }
    offset_ += static_cast<int64_t>(chunk.size());
    count += splitLines(chunk, partial_, line);
  }
  // What was read is what the next listing compares with.
  read_->size = offset_;
  return count;
}

Totals totals(const FolderReader& events) {
  Totals result;
  ReadBuffer buffer;
  for (const Conversation& conversation : conversations(events)) {
    std::optional<OpenFile> file = events.openFile(conversation.name);
    if (!file) continue;
    ++result.conversations;
    std::string_view chunk;
    for (int64_t offset = 0; !(chunk = buffer.read(file->fd.get(), offset, file->state.size, conversation.path)).empty();) {
      offset += static_cast<int64_t>(chunk.size());
      result.bytes += static_cast<int64_t>(chunk.size());
      result.events += std::count(chunk.begin(), chunk.end(), '\n');
    }
  }
  return result;
}

Totals totals(const HookCaptureStore& store) { return totals(openSubfolder(store, capture_layout::kEventsFolder)); }

std::string excerptText(const json::Value& arguments) {
  if (!arguments.isObject()) return {};
  if (const std::string* hook = arguments.findString("hook_event_name"); hook && *hook == "PostToolBatch") {
    return batchText(arguments.find("tool_calls"));
  }
  if (const std::string* toolName = arguments.findString("tool_name"); toolName && !toolName->empty()) {
    std::string input = toolInputText(*toolName, arguments.find("tool_input"));
    return input.empty() ? *toolName : *toolName + ": " + input;
  }
  for (const char* key : {"prompt", "message", "request", "last_assistant_message", "delta", "text", "error"}) {
    const std::string* text = arguments.findString(key);
    if (text == nullptr || text->empty()) continue;
    // A prompt or the person's message as the person saw it: the reminder
    // blocks the client puts in front are not theirs.
    std::string_view name = key;
    if (name == "prompt" || name == "message") {
      std::string visible = Prompt::visibleText(text::repairUtf8(*text));
      if (!visible.empty()) return visible;
      continue;
    }
    return *text;
  }
  return {};
}

std::string fitColumns(std::string_view text, size_t columns) {
  if (text::displayWidth(text) <= columns) return std::string(text);
  if (columns == 0) return {};
  std::string cut(text.substr(0, text::widthPrefixLength(text, columns - 1)));  // room for the ellipsis
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return cut + "\u2026";
}

std::string oneLine(std::string_view text, size_t characters) {
  std::string valid = text::repairUtf8(text);
  std::string cleaned;
  cleaned.reserve(valid.size());
  bool pendingSpace = false;
  for (size_t i = 0; i < valid.size();) {
    size_t start = i;
    char32_t c = text::nextCodePoint(valid, i);
    if (isUnsafeOnTerminal(c) || text::isWhiteSpace(c)) {
      pendingSpace = !cleaned.empty();
      continue;
    }
    if (pendingSpace) cleaned.push_back(' ');
    pendingSpace = false;
    cleaned.append(valid, start, i - start);
  }
  if (!text::hasMoreGraphemesThan(cleaned, characters)) return cleaned;
  size_t keep = characters > 0 ? characters - 1 : 0;  // room for the ellipsis
  std::string cut = cleaned.substr(0, text::graphemePrefixLength(cleaned, keep));
  while (!cut.empty() && cut.back() == ' ') cut.pop_back();
  return cut + "\u2026";
}

EventSummary summarise(std::string_view line, size_t excerptCharacters) {
  try {
    return summarise(json::parse(line), excerptCharacters);
  } catch (const std::exception&) {
    EventSummary summary;
    summary.readable = false;
    return summary;
  }
}

EventSummary summarise(const json::Value& event, size_t excerptCharacters) {
  EventSummary summary;
  if (!event.isObject()) {
    summary.readable = false;
    return summary;
  }
  if (const json::Value* at = event.find("at")) summary.at = at->asDouble();
  if (const std::string* tool = event.findString("tool")) summary.tool = oneLine(*tool, 40);
  const json::Value* arguments = event.find("arguments");
  if (arguments && arguments->isObject()) {
    if (const std::string* name = arguments->findString("hook_event_name")) summary.hookEvent = oneLine(*name, 40);
    summary.excerpt = oneLine(excerptText(*arguments), excerptCharacters);
  }
  // Every row says something: an event without a text of its own says what
  // it was.
  if (summary.excerpt.empty()) {
    const std::string* tool = event.findString("tool");
    const std::string* hook = arguments && arguments->isObject() ? arguments->findString("hook_event_name") : nullptr;
    summary.excerpt = oneLine(placeholder(tool ? *tool : "", hook ? *hook : "", arguments ? *arguments : json::Value()),
                              excerptCharacters);
  }
  if (summary.tool == "capture_first_message") {
    summary.kind = "first message";
  } else if (summary.tool == "submit_review") {
    summary.kind = "review";
  } else if (summary.tool == "capture_event") {
    summary.kind = summary.hookEvent.empty() ? "-" : summary.hookEvent;
  } else {
    summary.kind = summary.tool.empty() ? "-" : summary.tool;
  }
  const json::Value* asked = event.find("asked");
  const json::Value* askedLater = event.find("askedLater");
  summary.asked = (asked && asked->isBool() && asked->asBool()) || (askedLater && askedLater->isBool() && askedLater->asBool());
  return summary;
}

namespace {

// Looks for a conversation's first prompt in its lines, one at a time.
class FirstPromptSearch {
 public:
  explicit FirstPromptSearch(size_t characters) : characters_(characters) {}

  void line(std::string_view line) {
    if (found()) return;
    json::Value event;
    try {
      event = json::parse(line);
    } catch (const std::exception&) {
      return;
    }
    const json::Value* arguments = event.isObject() ? event.find("arguments") : nullptr;
    if (arguments == nullptr || !arguments->isObject()) return;
    const std::string* hook = arguments->findString("hook_event_name");
    const std::string* text = arguments->findString("prompt");
    if (hook && *hook == "UserPromptSubmit" && text) {
      std::string visible = Prompt::visibleText(text::repairUtf8(*text));
      if (!visible.empty() && !Prompt::isAutomatic(visible)) {
        prompt_ = oneLine(visible, characters_);
        return;
      }
    }
    if (fallback_.empty()) fallback_ = oneLine(excerptText(*arguments), characters_);
  }

  bool found() const { return !prompt_.empty(); }
  std::string result() const { return found() ? prompt_ : fallback_; }

 private:
  size_t characters_;
  std::string prompt_, fallback_;
};

}  // namespace

std::string firstPrompt(const FolderReader& events, const std::string& name, size_t characters, int64_t upTo) {
  std::optional<OpenFile> file = events.openFile(name);
  if (!file) return {};
  FirstPromptSearch search(characters);
  ReadBuffer buffer;
  std::string partial;
  const std::string context = events.pathOf(name);
  std::string_view chunk;
  // Reads on only while no line has held a prompt; the first prompt is
  // almost always on the first line.
  for (int64_t offset = 0;
       !search.found() &&
       !(chunk = buffer.read(file->fd.get(), offset, std::min(file->state.size, upTo), context)).empty();) {
    offset += static_cast<int64_t>(chunk.size());
    splitLines(chunk, partial, [&](std::string_view line) { search.line(line); });
  }
  return search.result();
}

std::string shownName(std::string_view text) {
  std::string valid = text::repairUtf8(text);
  std::string shown;
  shown.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    size_t start = i;
    char32_t c = text::nextCodePoint(valid, i);
    if (isUnsafeOnTerminal(c) || c == 0x2028 || c == 0x2029) {
      shown.append("\uFFFD");
    } else {
      shown.append(valid, start, i - start);
    }
  }
  return shown;
}

std::string terminalSafeJSON(std::string_view json) {
  std::string valid = text::isValidUtf8(json) ? std::string(json) : text::repairUtf8(json);
  std::string safe;
  safe.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    size_t start = i;
    char32_t c = text::nextCodePoint(valid, i);
    if (c == '\t' || c == '\r') {
      safe.push_back(' ');  // white space between tokens: inside a string it would be escaped
    } else if (c >= 0x7F && isUnsafeOnTerminal(c)) {
      char escape[16];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      safe.append(escape);
    } else {
      safe.append(valid, start, i - start);
    }
  }
  return safe;
}

}  // namespace tavix::CapturedEvents
