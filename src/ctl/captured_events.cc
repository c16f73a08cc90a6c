#include "ctl/captured_events.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/errors.h"
#include "text/unicode_text.h"
#include "store/prompt.h"

namespace tavix::CapturedEvents {
namespace {

constexpr std::string_view kEventExtension = ".jsonl";
// How much one read of an event file asks for.
constexpr size_t kChunk = 1 << 20;

bool isEventFileName(std::string_view name) {
  return name.size() > kEventExtension.size() && name.substr(name.size() - kEventExtension.size()) == kEventExtension;
}

// Decodes one code point of valid UTF-8 at `i` and moves past it.
char32_t nextCodePoint(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    i += 1;
    return c;
  }
  int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t value = c & (length == 4 ? 0x07 : length == 3 ? 0x0F : 0x1F);
  for (int k = 1; k < length && i + k < s.size(); ++k) value = (value << 6) | (byte(i + k) & 0x3F);
  i += length;
  return value;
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

}  // namespace

files::Descriptor openIfPresent(const std::string& path) {
  try {
    return files::openForReading(path);
  } catch (const PosixError& e) {
    if (e.code() == ENOENT) return files::Descriptor();
    throw;
  }
}

std::vector<Conversation> conversations(const HookCaptureStore& store) {
  const std::string folder = store.eventsDirectory();
  std::vector<Conversation> found;
  if (!files::linkAttributes(folder)) return found;
  for (files::DirectoryEntry& entry : files::listDirectory(folder, /*withModificationTimes=*/true)) {
    if (!isEventFileName(entry.name)) continue;
    std::string path = folder + "/" + entry.name;
    // Gone since the listing (retention, a deletion): not a conversation any more.
    std::optional<files::Attributes> attributes = files::linkAttributes(path);
    if (!attributes) continue;
    if (attributes->type != files::FileType::Regular) {
      try {
        HookCaptureStore::requireRegular(path, /*directory=*/false);
      } catch (const ReviewError& e) {
        throw ReviewError(path + ": " + e.message());
      }
    }
    std::string digest = entry.name.substr(0, entry.name.size() - kEventExtension.size());
    found.push_back({std::move(digest), std::move(path), entry.modified.value_or(0)});
  }
  // Newest first; ties (files written within the same clock tick) by name, so
  // the order does not depend on the file system's listing order.
  std::sort(found.begin(), found.end(), [](const Conversation& a, const Conversation& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.digest < b.digest;
  });
  return found;
}

LineReader::LineReader(const std::string& path, files::Descriptor fd) : path_(path), fd_(std::move(fd)) {}

size_t LineReader::readNew(const std::function<void(std::string_view)>& line) {
  size_t count = 0;
  for (;;) {
    std::string chunk = files::readToEnd(fd_.get(), kChunk, kChunk, path_);
    if (chunk.empty()) return count;
    offset_ += static_cast<int64_t>(chunk.size());
    std::string_view rest = chunk;
    while (!rest.empty()) {
      size_t lf = rest.find('\n');
      if (lf == std::string_view::npos) {
        partial_.append(rest);
        break;
      }
      if (partial_.empty()) {
        line(rest.substr(0, lf));
      } else {
        partial_.append(rest.substr(0, lf));
        line(partial_);
        partial_.clear();
      }
      ++count;
      rest.remove_prefix(lf + 1);
    }
  }
}

Totals totals(const HookCaptureStore& store) {
  Totals result;
  for (const Conversation& conversation : conversations(store)) {
    files::Descriptor fd = openIfPresent(conversation.path);
    if (!fd.valid()) continue;
    ++result.conversations;
    for (;;) {
      std::string chunk = files::readToEnd(fd.get(), kChunk, kChunk, conversation.path);
      if (chunk.empty()) break;
      result.bytes += static_cast<int64_t>(chunk.size());
      result.events += std::count(chunk.begin(), chunk.end(), '\n');
    }
  }
  return result;
}

std::string excerptText(const json::Value& arguments) {
  if (!arguments.isObject()) return {};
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
    char32_t c = nextCodePoint(valid, i);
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

std::string firstPrompt(const std::string& path, size_t characters) {
  files::Descriptor fd = openIfPresent(path);
  if (!fd.valid()) return {};
  LineReader reader(path, std::move(fd));
  std::string prompt, fallback;
  // Reads the whole file only when no line holds a prompt; the first prompt
  // is almost always on the first line.
  reader.readNew([&](std::string_view line) {
    if (!prompt.empty()) return;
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
        prompt = oneLine(visible, characters);
        return;
      }
    }
    if (fallback.empty()) fallback = oneLine(excerptText(*arguments), characters);
  });
  return prompt.empty() ? fallback : prompt;
}

}  // namespace tavix::CapturedEvents
