#include "store/event_line.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>

#include "platform/errors.h"
#include "store/capture_layout.h"
#include "store/record_json.h"
#include "store/store_folder.h"
#include "text/unicode_text.h"

namespace tavix::event_line {
namespace {

// Room before the arguments for a usual head: the time, a generation of the
// usual length and the tool's name, each as JSON, with the key names.
constexpr size_t kHeadRoom = 192;

using store_folder::unexpectedType;

}  // namespace

EventBody::EventBody(json::Node arguments, size_t argumentsSize) : room(kHeadRoom) {
  // Room for the whole line in one allocation: the caller's bound on the
  // arguments' length, or a typical event's; a longer one grows as it goes.
  bytes.reserve(room + 64 + std::max<size_t>(argumentsSize, 4096));
  bytes.resize(room);
  json::write(arguments, bytes);
}

EventHead::EventHead(double now, const std::string& generation, CaptureTool tool)
    : generation_(generation), tool_(toolName(tool)) {
  // The time as the shortest text that reads back as the same double; JSON
  // has no form for one that is not finite.
  if (!std::isfinite(now)) return;
  at_ = record_json::timeText(now, buffer_);
  writable_ = true;
  size_ = kAt.size() + at_.size() + kGeneration.size() + record_json::stringSize(generation_) + kTool.size() +
          record_json::stringSize(tool_) + kArguments.size();
}

void EventHead::write(char* out) const {
  auto put = [&](std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    out += text.size();
  };
  put(kAt);
  put(at_);
  put(kGeneration);
  out = record_json::putString(generation_, out);
  put(kTool);
  out = record_json::putString(tool_, out);
  put(kArguments);
}

// Appends one event line. Runs under the capture lock, so lines never
// interleave; the whole line goes out in one write(2) (continued if short).
AppendedLine append(const EventHead& head, json::Node arguments, EventBody& body, std::string_view tail,
                    const HookCaptureStore::OpenFolder& folder, const std::string& name, int64_t logLimit,
                    bool mayCreate) {
  const files::Directory& events = folder.events;
  const files::ErrorPath path = events.errorPathOf(name);
  files::Descriptor fd;
  int64_t size = 0;
  const std::optional<files::Attributes> found = events.attributes(name);
  const bool fresh = !found && mayCreate;
  if (!fresh) {
    if (found) {
      // A link (dangling or not), any other type, and a file that is not
      // ours alone are refused; the open below uses O_NOFOLLOW too, so a
      // link put in place meanwhile is not followed.
      if (found->type != files::FileType::Regular || !capture_layout::isOurs(*found)) unexpectedType();
      size = found->size;
      fd = events.openForAppend(name);
    } else {
      // Made by someone else since we looked (someone not holding the lock):
      // append to it like to any existing file.
      fd = events.openForAppend(name);
      const files::Attributes attributes = files::descriptorAttributes(fd.get(), path);
      if (attributes.type != files::FileType::Regular || !capture_layout::isOurs(attributes)) unexpectedType();
      size = attributes.size;
    }
  }
  // Delivers the line: a new file is renamed into place holding it; false
  // when something was put at the name meanwhile.
  auto deliver = [&](std::string_view line, AppendedLine& appended) {
    if (!fresh) {
      appended = writeLine(std::move(fd), size, false, line, events, name);
      return true;
    }
    try {
      events.createWhole(name, line, folder.root);
    } catch (const PosixError& error) {
      if (error.code() == EEXIST) return false;
      throw FileWriteError(path.text());
    }
    appended.created = true;
    return true;
  };

  // A writer that died mid-line left the file without its final line feed:
  // end that torn line first, so that this event is a whole line of its own.
  const bool tornLine = !fresh && size > 0 && files::byteAt(fd.get(), size - 1, path) != '\n';

  // Past the size limit, top-level argument texts of more than 60,000
  // characters are cut to their first 60,000; nested values stay whole.
  if (size > logLimit && arguments.isObject()) {
    std::string line;
    line.reserve(body.bytes.size() + head.size() + tail.size() + 64);
    if (tornLine) line += '\n';
    head.append(line);
    bool truncated = false;
    line += '{';
    bool first = true;
    for (const json::Node::Member& member : arguments.members()) {
      if (!first) line += ',';
      first = false;
      json::writeString(member.key, line, false);
      line += ':';
      if (member.value.isString()) {
        const std::string_view text = member.value.asString();
        // A text of at most 60,000 bytes cannot hold more than 60,000 characters.
        if (text.size() > HookCaptureStore::kLongTextLimit) {
          size_t cut = text::graphemePrefixLength(text, HookCaptureStore::kLongTextLimit);
          if (cut < text.size()) {
            json::writeString(text.substr(0, cut), line, false);
            truncated = true;
            continue;
          }
        }
      }
      json::write(member.value, line);
    }
    line += '}';
    line += tail;
    if (truncated) line += ",\"truncated\":true";
    line += "}\n";
    AppendedLine appended;
    if (!deliver(line, appended)) return append(head, arguments, body, tail, folder, name, logLimit, false);
    return appended;
  }

  // The head is written straight into the room in front of the arguments
  // made before the lock, so the line is composed in place in one buffer; a
  // head too long for the room (a very long generation) widens it first.
  const size_t front = head.size() + (tornLine ? 1 : 0);
  std::string& bytes = body.bytes;
  if (front > body.room) {
    bytes.insert(size_t{0}, front - body.room, '\0');
    body.room = front;
  }
  const size_t start = body.room - front;
  if (tornLine) bytes[start] = '\n';
  head.write(bytes.data() + body.room - head.size());
  const size_t argumentsEnd = bytes.size();
  bytes += tail;
  bytes += "}\n";
  AppendedLine appended;
  const bool delivered = deliver(std::string_view(bytes).substr(start), appended);
  // The body ends with the arguments again, ready for another line.
  bytes.resize(argumentsEnd);
  if (!delivered) return append(head, arguments, body, tail, folder, name, logLimit, false);
  return appended;
}

AppendedLine writeLine(files::Descriptor fd, int64_t sizeBefore, bool created, std::string_view line,
                       const files::Directory& events, const std::string& name) {
  AppendedLine appended{std::move(fd), sizeBefore, created};
  try {
    files::writeAll(appended.fd.get(), line, events.errorPathOf(name));
  } catch (const std::exception&) {
    // A full disk or a file-size limit can take part of the line: cut the
    // file back, so that it holds only whole lines.
    undoAppend(appended, events, name);
    throw;
  }
  return appended;
}

void undoAppend(AppendedLine& appended, const files::Directory& events, const std::string& name) {
  // Under the lock nobody else appends, so the size before is still where
  // this line begins. Nothing more can be done when this fails too: the next
  // append ends the torn line first.
  try {
    if (appended.created) {
      appended.fd.reset();
      events.removeFile(name);
    } else {
      files::truncateTo(appended.fd.get(), appended.sizeBefore, events.errorPathOf(name));
    }
  } catch (const std::exception&) {
  }
}

}  // namespace tavix::event_line
