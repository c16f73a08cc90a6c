#pragma once
// An event line: its head, its body made before the lock, appending it to a
// conversation's event file, and taking it back out.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"
#include "platform/files.h"
#include "store/hook_capture_store.h"
#include "store/hook_event_name.h"

namespace tavix::event_line {

// The head of an event line, up to its arguments:
// {"at":…,"generation":…,"tool":…,"arguments":  (the line goes on with the
// arguments[,"asked"…][,"truncated":true]}), measured first and then
// written straight into the line.
class EventHead {
 public:
  EventHead(double now, const std::string& generation, CaptureTool tool);
  // False when the time has no JSON form: the event cannot be written.
  bool writable() const { return writable_; }
  size_t size() const { return size_; }
  // Writes the head's size() bytes at `out`.
  void write(char* out) const;
  // Appends them to `line`.
  void append(std::string& line) const {
    const size_t at = line.size();
    line.resize(at + size_);
    write(line.data() + at);
  }

 private:
  static constexpr std::string_view kAt = "{\"at\":", kGeneration = ",\"generation\":", kTool = ",\"tool\":",
                                    kArguments = ",\"arguments\":";
  char buffer_[32];
  std::string_view at_;
  const std::string& generation_;
  std::string_view tool_;
  bool writable_ = false;
  size_t size_ = 0;
};

// The arguments of an event as JSON, made before the lock is taken, with
// room in front of them for the line's head.
struct EventBody {
  EventBody(json::Node arguments, size_t argumentsSize);
  std::string bytes;  // `room` bytes, then the arguments' JSON
  size_t room;
};

// An event line just appended, and what undoes it.
struct AppendedLine {
  files::Descriptor fd;
  int64_t sizeBefore = 0;
  bool created = false;  // the event file was made for it
};

// Appends one event line for the arguments to the event file. A write that
// fails is cut back: the file is left as it was, and the error thrown.
// A new event file is made with its line, through a temporary file in
// `temporaries`.
AppendedLine append(const EventHead& head, json::Node arguments, EventBody& body, std::string_view tail,
                    const HookCaptureStore::OpenFolder& folder, const std::string& name, int64_t logLimit,
                    bool mayCreate = true);
// Writes the line to the event file opened for it (`sizeBefore` bytes long,
// `created` for it); cuts it back when the write fails.
AppendedLine writeLine(files::Descriptor fd, int64_t sizeBefore, bool created, std::string_view line,
                       const files::Directory& events, const std::string& name);
// Takes an appended line back out (a new event file is removed).
void undoAppend(AppendedLine& appended, const files::Directory& events, const std::string& name);

}  // namespace tavix::event_line
