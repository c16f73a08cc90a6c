// The store's operations: switching capture on and off, the connection
// record, and filing an event. The rest of the store lives by job beside it:
// the folder's preparation in capture_folder.cc, the capture lock and its
// rules in capture_lock.cc, reading and replacing records in record_files.cc,
// and the event line with its undo in event_line.cc.

#include "store/hook_capture_store.h"

#include <cerrno>
#include <exception>
#include <new>

#include "digest/capture_digest.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "store/capture_layout.h"
#include "store/event_line.h"
#include "store/first_message_ask.h"
#include "store/store_folder.h"

namespace tavix {
namespace {

using event_line::AppendedLine;
using event_line::EventBody;
using event_line::EventHead;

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

AskStep askStep(const HookCaptureStore& store, const files::Directory& sessions, const PreparedEvent& event,
                const std::string& generation);
void appendStep(const HookCaptureStore& store, const HookCaptureStore::OpenFolder& folder, PreparedEvent& event,
                const std::string& generation, AskStep& ask);
void stampEvent(const HookCaptureStore& store, const HookCaptureStore::OpenFolder& folder,
                const PreparedEvent& event);

}  // namespace

std::optional<CapturePolicy> HookCaptureStore::policy() const {
  // No preparation and no lock: a missing folder is no policy.
  requireFolder();
  const files::Directory root = store_folder::openAsItIs([&] { return files::Directory::openIfPresentNamedBy(root_); });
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

HookReceipt HookCaptureStore::record(CaptureTool tool, const std::string& session, const json::Value& arguments,
                                     double now) {
  const json::Document document = json::Document::from(arguments);
  return record(tool, session, document.root(), now);
}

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

// A line longer than this is not kept once it is written, when the ask
// record is to be written after it.
constexpr size_t kKeptLine = size_t{1} << 16;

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
  AppendedLine appended = event_line::append(head, event.arguments, event.body, tail, folder, event.eventFile,
                                 store.logLimit());
  // A prompt's ask record holds the prompt: the line's memory goes before
  // the record is made, so that the two are never held at once. The line is
  // made again only in the rare case that it must be written again.
  const bool released = ask.decision.record && event.body.bytes.size() > kKeptLine;
  if (released) std::string().swap(event.body.bytes);
  if (!saveAskRecord() && asked) {
    asked.reset();
    event_line::undoAppend(appended, folder.events, event.eventFile);
    if (released) event.body = EventBody(event.arguments, 0);
    event_line::append(head, event.arguments, event.body, {}, folder, event.eventFile, store.logLimit());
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

}  // namespace

}  // namespace tavix
