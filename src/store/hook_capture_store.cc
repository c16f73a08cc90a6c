#include "store/hook_capture_store.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>

#include "digest/capture_digest.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "store/capture_layout.h"
#include "text/unicode_text.h"
#include "store/first_message_ask.h"
#include "store/record_json.h"

namespace tavix {
namespace {

constexpr const char* kTooLarge = "A capture file is too large to read.";

[[noreturn]] void unexpectedType() { throw ReviewError(kUnexpectedFileType); }

// Opens a folder of the store (`open` opens it, `status` looks at the item
// without following a link, `create` makes it 0700), creating it when it is
// missing. A link, anything else that is not a folder, and a folder that
// belongs to another user are refused, never changed; a folder its owner
// cannot open (no read permission) is given 0700 first; one with other bits
// than 0700 is given 0700 through its descriptor.
template <class Open, class Status, class Create, class Restore>
files::Directory prepareFolder(Open open, Status status, Create create, Restore restore) {
  files::Directory folder;
  try {
    folder = open();
  } catch (const PosixError& error) {
    const int code = error.code();
    if (!capture_layout::notAFolder(code) && code != EACCES && code != EPERM) throw;
    std::optional<files::Attributes> attributes = status();
    if (attributes && attributes->type != files::FileType::Directory) unexpectedType();
    if (!attributes || (code != EACCES && code != EPERM)) throw;
    if (!capture_layout::isOurs(*attributes)) unexpectedType();
    restore();
    folder = open();
  }
  if (!folder.present()) {
    create();
    folder = open();
    if (!folder.present()) throw PosixError(ENOENT, "open folder " + folder.path());
  }
  const files::Attributes attributes = folder.attributes();
  if (!capture_layout::isOurs(attributes)) unexpectedType();
  if (attributes.permissions != 0700) folder.setPermissions(0700);
  return folder;
}

// Opens a folder without preparing it: nothing there is an absent folder, a
// link or another type is refused.
template <class Open>
files::Directory openAsItIs(Open open) {
  try {
    return open();
  } catch (const PosixError& error) {
    if (capture_layout::notAFolder(error.code())) unexpectedType();
    throw;
  }
}

std::string standardisedRoot(const std::string& root) {
  // An empty path stays empty: it must never come to mean the working
  // directory, whose files would then be made owner-only and its "turns"
  // removed.
  if (root.empty()) return root;
  if (root.front() == '/') return process::standardisePath(root, "/");
  try {
    return process::standardisePath(root, process::currentDirectory());
  } catch (const std::exception&) {
    // The working directory is gone: the relative path cannot name anything
    // now, and every store operation on it reports its own failure.
    return root;
  }
}

}  // namespace

HookCaptureStore::HookCaptureStore(const std::string& root)
    : root_(standardisedRoot(root)), eventsPath_(root_ + "/" + capture_layout::kEventsFolder),
      sessionsPath_(root_ + "/" + capture_layout::kSessionsFolder) {}

void HookCaptureStore::requireFolder() const {
  if (root_.empty()) throw ReviewError(kNoFolder);
}

HookCaptureStore::OpenFolder HookCaptureStore::preparedFolder(bool lookingForTurns) const {
  requireFolder();
  OpenFolder folder;
  // The folder's own path: a link there is refused, a missing folder is made
  // with its missing parents. The root is open before anything inside it is
  // touched, so a root that is a symbolic link never lets us remove "turns"
  // from the folder it points to.
  folder.root = prepareFolder([&] { return files::Directory::openIfPresentNamedBy(root_); },
                              [&] { return files::linkAttributes(root_); },
                              [&] { files::createDirectories(root_, 0700); },
                              [&] { files::setPermissionsNoFollow(root_, 0700); });
  if (lookingForTurns && folder.root.exists(capture_layout::kOldTurnsFolder)) {
    try {
      folder.root.removeAll(capture_layout::kOldTurnsFolder);
    } catch (const std::exception&) {
      // Left for the next preparation; it holds nothing we read.
    }
  }
  const struct {
    const char* name;
    const std::string& path;
    files::Directory* into;
  } children[] = {{capture_layout::kEventsFolder, eventsPath_, &folder.events}, {capture_layout::kSessionsFolder, sessionsPath_, &folder.sessions}};
  for (const auto& each : children) {
    const std::string child = each.name;
    const std::string& path = each.path;
    const files::Directory& root = folder.root;
    *each.into = prepareFolder([&] { return root.openDirectoryIfPresentNamedBy(child, path); },
                               [&] { return root.attributes(child); }, [&] { root.makeDirectory(child, 0700); },
                               [&] { root.setPermissions(child, 0700); });
  }
  return folder;
}

HookCaptureStore::OpenFolder HookCaptureStore::openFolder() const {
  requireFolder();
  OpenFolder folder;
  folder.root = openAsItIs([&] { return files::Directory::openIfPresentNamedBy(root_); });
  folder.events = openAsItIs([&] { return folder.root.openDirectoryIfPresentNamedBy(capture_layout::kEventsFolder, eventsPath_); });
  folder.sessions = openAsItIs([&] { return folder.root.openDirectoryIfPresentNamedBy(capture_layout::kSessionsFolder, sessionsPath_); });
  return folder;
}

// The capture lock
// ----------------
// Every operation that changes the capture folder (a recording, the
// handshake, a policy or connection change, a deletion) runs as:
//
//   prepare()  ->  open capture.lock  ->  flock(LOCK_EX)  ->  body  ->  flock(LOCK_UN), close
//
// * The lock is an advisory whole-file flock(2) on capture_layout::kLockFile in the
//   capture folder. It serialises every process that follows this same
//   protocol on the same folder, in this program or another; nothing else is
//   excluded. Within one process it serialises nothing more than the single
//   serving thread already does.
// * The lock file is opened inside the folder's descriptor (openat),
//   O_RDWR|O_CREAT|O_NOFOLLOW|O_CLOEXEC, mode 0600: a symbolic link there
//   fails with ELOOP instead of being followed, and the descriptor never
//   survives an execv of a newer executable (a surviving descriptor would
//   keep the lock held by the new image). The file is never written,
//   truncated or removed; one without its owner's read and write bits (made
//   under a narrow file-creation mask) is given 0600 again.
// * The folder's descriptors, opened by the preparation, live as long as the
//   lock: the body reaches everything through them, and they are closed with
//   the lock.
// * flock waits without a time-out; an interrupted wait is resumed. An open
//   failure is a PosixError with errno; a flock failure closes the descriptor
//   and is a PosixError EIO.
// * The lock is held for one operation only, never across two requests, and
//   it is not re-entrant: flock on a second descriptor of the same file from
//   inside a locked body would wait for ourselves forever. Code running inside
//   a locked body (the ask flow, retention) therefore never takes it again.
// * Preparation runs before the lock, so two processes may prepare at once:
//   creating a folder accepts one the other process has just made, and a
//   failed removal of "turns" is ignored.
// * Records are replaced by rename, so readers that take no lock (policy())
//   always see a whole record; event files are only appended to, one whole
//   line per write, and only under the lock.
// * Every record and every new event file is written under the lock, its
//   temporary file made in the capture folder itself (a record of "sessions"
//   and a new event file are renamed from there into their folder). So a
//   temporary file that a locked operation finds there belongs to a writer
//   that was killed before its rename: each locked operation removes those
//   first (tidy). An event file is renamed into place with its first line, so
//   none is ever empty.
// * That same pass over the capture folder's entries finds "turns", which is
//   then removed under the lock rather than looked for in the preparation.
HookCaptureStore::CaptureLock::CaptureLock(const HookCaptureStore& store)
    : folder_(store.preparedFolder(/*lookingForTurns=*/false)) {
  files::Descriptor fd = folder_.root.openLockFile(capture_layout::kLockFile);
  if (files::lockExclusive(fd.get()) != 0) throw PosixError(EIO, "lock " + store.lockURL());
  lock_ = std::move(fd);
  tidy(folder_);
}

void HookCaptureStore::tidy(const OpenFolder& folder) {
  const files::Directory& root = folder.root;
  bool turns = false;
  try {
    // The capture folder's descriptor was opened by this operation's
    // preparation and nothing has read its entries yet.
    root.visitEntries([&](const char* name) {
      if (std::strcmp(name, capture_layout::kOldTurnsFolder) == 0) {
        turns = true;
      } else if (name[0] == '.' && isStoreTemporary(name)) {
        // Only a regular file is removed (unlinkat refuses a folder).
        try {
          root.removeFile(name);
        } catch (const std::exception&) {
        }
      }
    });
  } catch (const std::exception&) {
  }
  if (!turns) return;
  try {
    root.removeAll(capture_layout::kOldTurnsFolder);
  } catch (const std::exception&) {
    // Left for the next operation; it holds nothing we read.
  }
}

HookCaptureStore::CaptureLock::~CaptureLock() {
  files::unlock(lock_.get());
  lock_.reset();
}

void HookCaptureStore::requireRegular(const std::string& path, bool directory) {
  files::Attributes attributes = files::requireLinkAttributes(path);
  if (attributes.type != (directory ? files::FileType::Directory : files::FileType::Regular)) unexpectedType();
}

// The folder that holds a record named by its path, opened by descriptor; an
// absent one when there is no such folder.
files::Directory recordFolder(const std::string& path) {
  return openAsItIs([&] {
    try {
      return files::Directory::openIfPresent(files::parentPath(path));
    } catch (const PosixError& error) {
      // A file on the way: nothing can be there.
      if (error.code() == ENOTDIR && !files::linkAttributes(files::parentPath(path))) return files::Directory();
      throw;
    }
  });
}

bool HookCaptureStore::readRecordBytes(const std::string& path, bool* typeChecked) const {
  requireFolder();
  return readRecordBytes(recordFolder(path), files::fileName(path), typeChecked);
}

bool HookCaptureStore::readRecordBytes(const files::Directory& folder, const std::string& name,
                                       bool* typeChecked) const {
  if (typeChecked) *typeChecked = false;
  files::Descriptor fd;
  try {
    fd = folder.openForReading(name);
  } catch (const PosixError& error) {
    if (error.code() == ENOENT) {
      if (typeChecked) *typeChecked = true;
      return false;
    }
    // What is there decides: a dangling link is no record, a link to
    // anything or another type is refused, a regular file that cannot be
    // opened is that failure (a write may still replace it).
    std::optional<files::Attributes> attributes = folder.attributes(name);
    if (!attributes || (attributes->type == files::FileType::Symlink && !folder.exists(name))) {
      if (typeChecked) *typeChecked = true;
      return false;
    }
    if (attributes->type != files::FileType::Regular) unexpectedType();
    if (typeChecked) *typeChecked = true;
    throw;
  }
  // The type of what was opened (O_NONBLOCK let a FIFO's open return).
  const files::ErrorPath path = folder.errorPathOf(name);
  const files::Attributes attributes = files::descriptorAttributes(fd.get(), path);
  if (attributes.type != files::FileType::Regular || !capture_layout::isOurs(attributes)) unexpectedType();
  if (typeChecked) *typeChecked = true;
  if (attributes.size > kRecordReadLimit) throw ReviewError(kTooLarge);
  // Read one byte past the limit, so that a file that grew meanwhile is
  // refused rather than cut.
  std::string& bytes = recordBytes_;
  files::readToEnd(fd.get(), kRecordReadLimit + 1, static_cast<size_t>(attributes.size), path, bytes);
  if (bytes.size() > static_cast<size_t>(kRecordReadLimit)) throw ReviewError(kTooLarge);
  return true;
}

void HookCaptureStore::writeRecordBytes(std::string_view bytes, const std::string& path, bool typeChecked) const {
  requireFolder();
  files::Directory folder = recordFolder(path);
  writeRecordBytes(bytes, folder, files::fileName(path), typeChecked);
}

void HookCaptureStore::writeRecordBytes(std::string_view bytes, const files::Directory& folder,
                                        const std::string& name, bool typeChecked,
                                        const files::Directory* temporaries) const {
  if (std::optional<files::Attributes> attributes = typeChecked ? std::nullopt : folder.attributes(name)) {
    // A dangling link counts as nothing there: the rename replaces the link
    // itself and never writes through it.
    if (attributes->type == files::FileType::Symlink) {
      if (folder.exists(name)) unexpectedType();
    } else if (attributes->type != files::FileType::Regular || !capture_layout::isOurs(*attributes)) {
      unexpectedType();
    }
  }
  // The file is made 0600 before it gets its name, so the record is
  // owner-only from the moment it appears, whatever it replaced.
  if (temporaries) {
    folder.atomicWritePrivate(name, bytes, *temporaries);
  } else {
    folder.atomicWritePrivate(name, bytes);
  }
}

std::optional<CapturePolicy> HookCaptureStore::policy() const {
  // No preparation and no lock: a missing folder is no policy.
  requireFolder();
  const files::Directory root = openAsItIs([&] { return files::Directory::openIfPresentNamedBy(root_); });
  return read<CapturePolicy>(root, capture_layout::kPolicyFile);
}

bool HookCaptureStore::setEnabled(bool enabled, double now, bool keepingGeneration) {
  return withCaptureLock([&](const OpenFolder& folder) {
    std::optional<CapturePolicy> policy;
    if (keepingGeneration) policy = read<CapturePolicy>(folder.root, capture_layout::kPolicyFile);
    const bool wasOn = policy && policy->enabled;
    if (!policy) policy = CapturePolicy::make(enabled, now);
    if (enabled && !wasOn) policy->switchedOnAt = now;
    policy->enabled = enabled;
    try {
      write(*policy, folder.root, capture_layout::kPolicyFile);
      return true;
    } catch (const FileWriteError&) {
      // Switching off must not depend on room for a new file: a policy that
      // cannot be replaced is removed, which every reader takes for capture
      // off. A failure may only leave capture off, never on.
      if (enabled) throw;
      try {
        folder.root.removeFile(capture_layout::kPolicyFile);
      } catch (const PosixError& error) {
        if (error.code() != ENOENT) throw;
      }
      return false;
    }
  });
}

std::optional<CaptureConnection> HookCaptureStore::connection() {
  return withCaptureLock([&](const OpenFolder& folder) { return read<CaptureConnection>(folder.root, capture_layout::kConnectionFile); });
}

void HookCaptureStore::markConnected(const std::optional<std::string>& pluginVersion, double now) {
  withCaptureLock([&](const OpenFolder& folder) { stampConnection(folder, pluginVersion, now); });
}

void HookCaptureStore::stampConnection(const OpenFolder& folder, const std::optional<std::string>& pluginVersion,
                                       double now) {
  bool typeChecked = false;
  std::optional<CaptureConnection> stored = read<CaptureConnection>(folder.root, capture_layout::kConnectionFile, &typeChecked);
  CaptureConnection connection = stored.value_or(CaptureConnection::startingAt(now));
  connection.connectedAt = now;
  connection.pluginVersion = pluginVersion;
  writeConnection(connection, folder, typeChecked);
}

void HookCaptureStore::writeConnection(CaptureConnection& connection, const OpenFolder& folder,
                                       bool typeChecked) const {
  // A record larger than the store reads would refuse every later handshake:
  // what a client sent (the last event's name, then the plug-in version) is
  // left out until it fits, as a request too long for the ask record is.
  RecordBytes bytes(*this);
  connection.toJSON(recordBytes_);
  if (recordBytes_.size() > static_cast<size_t>(kRecordReadLimit)) {
    connection.lastEvent.reset();
    connection.toJSON(recordBytes_);
  }
  if (recordBytes_.size() > static_cast<size_t>(kRecordReadLimit)) {
    connection.pluginVersion.reset();
    connection.toJSON(recordBytes_);
  }
  writeRecordBytes(bytes.text(), folder.root, capture_layout::kConnectionFile, typeChecked);
}

HookReceipt HookCaptureStore::record(CaptureTool tool, const std::string& session, const json::Value& arguments,
                                     double now) {
  const json::Document document = json::Document::from(arguments);
  return record(tool, session, document.root(), now);
}

namespace {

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

// What filing an event needs that does not depend on the folder's contents,
// worked out before the lock is taken, so that another receiver's event waits
// only for the file work: the session digest and file names, the prompt's
// visible text and digest, and the arguments as they go into the event line.
struct PreparedEvent {
  PreparedEvent(CaptureTool tool, const std::string& session, const std::string& eventFile,
                const std::string& askRecordFile, json::Node arguments, double now, size_t argumentsSize);
  CaptureTool tool;
  const std::string& session;
  const std::string& eventFile;      // in "events"
  const std::string& askRecordFile;  // in "sessions"
  json::Node arguments;
  double now;
  std::optional<std::string_view> hookEventName;  // of a capture_event call
  PreparedPrompt prompt;
  EventBody body;
};

// The ask decided for an event, and whether reading its record saw that a
// write may go ahead (so the replacement need not look again).
struct AskStep {
  AskDecision decision;
  bool typeChecked = false;
};

// An event line just appended, and what undoes it.
struct AppendedLine {
  files::Descriptor fd;
  int64_t sizeBefore = 0;
  bool created = false;  // the event file was made for it
};

AskStep askStep(const HookCaptureStore& store, const files::Directory& sessions, const PreparedEvent& event,
                const std::string& generation);
void appendStep(const HookCaptureStore& store, const HookCaptureStore::OpenFolder& folder, PreparedEvent& event,
                const std::string& generation, AskStep& ask);
void stampEvent(const HookCaptureStore& store, const HookCaptureStore::OpenFolder& folder,
                const PreparedEvent& event);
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

}  // namespace

const HookCaptureStore::SessionFiles& HookCaptureStore::sessionFiles(const std::string& session) {
  if (!lastSession_ || lastSession_->session != session) {
    lastSession_.reset();
    std::string name = CaptureDigest::string(session);
    lastSession_ = SessionFiles{session, name, capture_layout::eventFileName(name), capture_layout::askRecordFileName(name)};
  }
  return *lastSession_;
}

// Filing one event
// ----------------
// record composes the steps below: what does not depend on the folder is
// prepared before the lock (prepareEvent); under the lock the policy is read,
// the ask decided on the conversation's ask record (askStep), the event line
// appended and the ask record replaced (appendStep), the connection record
// stamped (stampEvent), and retention run after a prompt or a review.
HookReceipt HookCaptureStore::record(CaptureTool tool, const std::string& session, json::Node arguments, double now,
                                     size_t argumentsSize) {
  // The client's approval probe is answered but never stored.
  const bool probe = tool == CaptureTool::event && session == "approval-check";
  std::optional<PreparedEvent> event;
  if (!probe) {
    const SessionFiles& files = sessionFiles(session);
    event.emplace(tool, session, files.eventFile, files.askRecordFile, arguments, now, argumentsSize);
  }
  return withCaptureLock([&](const OpenFolder& folder) {
    HookReceipt receipt;
    const std::optional<CapturePolicy> policy = read<CapturePolicy>(folder.root, capture_layout::kPolicyFile);
    if (!policy || !policy->enabled || probe) return receipt;

    AskStep ask = askStep(*this, folder.sessions, *event, policy->generation);
    appendStep(*this, folder, *event, policy->generation, ask);
    if (ask.decision.ask) receipt.instruction = std::move(ask.decision.ask->text);
    stampEvent(*this, folder, *event);
    const bool prompt =
        event->hookEventName && hookEventNameFromRaw(*event->hookEventName) == HookEventName::prompt;
    if (prompt || tool == CaptureTool::review) prune(folder, now, event->eventFile);
    receipt.saved = true;
    return receipt;
  });
}

namespace {

// Room before the arguments for a usual head: the time, a generation of the
// usual length and the tool's name, each as JSON, with the key names.
constexpr size_t kHeadRoom = 192;
// A line longer than this is not kept once it is written, when the ask
// record is to be written after it.
constexpr size_t kKeptLine = size_t{1} << 16;

EventBody::EventBody(json::Node arguments, size_t argumentsSize) : room(kHeadRoom) {
  // Room for the whole line in one allocation: the caller's bound on the
  // arguments' length, or a typical event's; a longer one grows as it goes.
  bytes.reserve(room + 64 + std::max<size_t>(argumentsSize, 4096));
  bytes.resize(room);
  json::write(arguments, bytes);
}

PreparedEvent::PreparedEvent(CaptureTool tool, const std::string& session, const std::string& eventFile,
                             const std::string& askRecordFile, json::Node arguments, double now, size_t argumentsSize)
    : tool(tool),
      session(session),
      eventFile(eventFile),
      askRecordFile(askRecordFile),
      arguments(arguments),
      now(now),
      hookEventName(tool == CaptureTool::event ? arguments.findString("hook_event_name") : std::nullopt),
      prompt(PreparedPrompt::of(tool, arguments, hookEventName)),
      body(arguments, argumentsSize) {}

AskStep askStep(const HookCaptureStore& store, const files::Directory& sessions, const PreparedEvent& event,
                const std::string& generation) {
  AskStep step;
  try {
    std::optional<Asking> current = store.read<Asking>(sessions, event.askRecordFile, &step.typeChecked);
    step.decision = decideAsk(std::move(current), AskEvent{event.tool, event.session, event.arguments, generation,
                                                           event.prompt});
  } catch (const std::exception&) {
    // An ask record that cannot be read costs the ask, never the event.
    step.decision = AskDecision();
  }
  return step;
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

void appendStep(const HookCaptureStore& store, const HookCaptureStore::OpenFolder& folder, PreparedEvent& event,
                const std::string& generation, AskStep& ask) {
  // The ask record is replaced once the event line is saved, so that an
  // event that cannot be saved leaves it as it was. One that cannot be
  // replaced costs the ask, never the event: a line that announced the ask
  // is written again without it.
  auto saveAskRecord = [&] {
    if (!ask.decision.record) return true;
    try {
      store.write(*ask.decision.record, folder.sessions, event.askRecordFile, ask.typeChecked, &folder.root);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  std::optional<FirstMessageAsk>& asked = ask.decision.ask;
  // A time with no JSON form makes the event unwritable; it is then skipped.
  const EventHead head(event.now, generation, event.tool);
  if (!head.writable()) {
    if (!saveAskRecord()) asked.reset();
    return;
  }
  std::string_view tail;
  if (asked) tail = asked->later ? ",\"askedLater\":true" : ",\"asked\":true";
  AppendedLine appended = append(head, event.arguments, event.body, tail, folder, event.eventFile,
                                 store.logLimit());
  // A prompt's ask record holds the prompt: the line's memory goes before
  // the record is made, so that the two are never held at once. The line is
  // made again only in the rare case that it must be written again.
  const bool released = ask.decision.record && event.body.bytes.size() > kKeptLine;
  if (released) std::string().swap(event.body.bytes);
  if (!saveAskRecord() && asked) {
    asked.reset();
    undoAppend(appended, folder.events, event.eventFile);
    if (released) event.body = EventBody(event.arguments, 0);
    append(head, event.arguments, event.body, {}, folder, event.eventFile, store.logLimit());
  }
}

void stampEvent(const HookCaptureStore& store, const HookCaptureStore::OpenFolder& folder,
                const PreparedEvent& event) {
  // The connection record tolerates a file that does not hold a record or
  // that its owner may not read (its permissions taken away): it is
  // replaced. One that could not be read because a system call failed
  // otherwise (an I/O error, no memory) is left as it is, like one that
  // cannot be written: its handshake stays.
  std::optional<CaptureConnection> stored;
  bool typeChecked = false;
  try {
    stored = store.read<CaptureConnection>(folder.root, capture_layout::kConnectionFile, &typeChecked);
  } catch (const PosixError& error) {
    if (error.code() != EACCES && error.code() != EPERM) return;
  } catch (const std::bad_alloc&) {
    return;  // no memory to read it: no sign that it is not a record
  } catch (const std::exception&) {
    typeChecked = false;
  }
  CaptureConnection connection = stored.value_or(CaptureConnection::startingAt(event.now));
  connection.lastEventAt = event.now;
  if (event.tool == CaptureTool::event) {
    connection.lastEvent = event.hookEventName ? std::optional<std::string>(*event.hookEventName) : std::nullopt;
  }
  if (event.tool == CaptureTool::review) connection.lastEvent = "ChatReview";
  try {
    store.writeConnection(connection, folder, typeChecked);
  } catch (const std::exception&) {
  }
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

}  // namespace

}  // namespace tavix
