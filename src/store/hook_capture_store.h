#pragma once
// The capture store: the private capture folder, its cross-process lock and
// the records and event files in it.
//
// Layout of the folder (folders 0700, files 0600):
//   capture.lock                  the capture lock, always empty
//   policy.json                   CapturePolicy: whether capture is on
//   connection.json               CaptureConnection: last handshake and event
//   events/<session digest>.jsonl one JSON event per line, only appended to
//   sessions/<session digest>.json one Asking record per conversation
//   turns                         not used; removed whenever it is found
// The session digest is CaptureDigest::string of the session key, so nothing
// a client sends becomes part of a path.
//
// The store keeps nothing open between operations and caches nothing of the
// folder (only the file names of the last conversation recorded, and the
// memory of the buffer its records pass through, whose old contents are
// never read): each operation opens the folder once by descriptor (a link
// there refused), reaches everything inside through that descriptor and
// those of "events" and "sessions", never following a link, and closes them
// all again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "json/json.h"
#include "store/asking.h"
#include "store/capture_layout.h"
#include "store/capture_policy.h"
#include "store/hook_event_name.h"

namespace tavix {

// Whether a recorded call was saved, and the instruction (if any) that the
// caller hands back to the model.
struct HookReceipt {
  bool saved = false;
  std::optional<std::string> instruction;
};

class HookCaptureStore {
 public:
  static constexpr int64_t kLogLimit = 200'000'000;
  // Records larger than this are not read.
  static constexpr int64_t kRecordReadLimit = 4'000'000;
  // Past kLogLimit, top-level argument texts are cut to this many characters.
  static constexpr size_t kLongTextLimit = 60'000;
  // A prompt key longer than this (in UTF-8 bytes) is not handed to the model.
  static constexpr size_t kPromptKeyLimit = 200;

  // `root` is standardised ("." and ".." removed, made absolute against the
  // working directory); nothing on disk is touched. An empty root names no
  // folder at all, never the working directory: root() stays empty and
  // every operation that would reach the folder fails with kNoFolder,
  // touching nothing.
  explicit HookCaptureStore(const std::string& root);

  // The failure of every operation of a store whose root is empty.
  static constexpr const char* kNoFolder = "The capture folder\u2019s path is empty: it names no folder.";

  const std::string& root() const { return root_; }
  // False for a store whose root is empty.
  bool namesFolder() const { return !root_.empty(); }
  int64_t logLimit() const { return logLimit_; }

  const std::string& eventsDirectory() const { return eventsPath_; }
  const std::string& sessionsDirectory() const { return sessionsPath_; }
  std::string policyURL() const { return root_ + "/" + capture_layout::kPolicyFile; }
  std::string connectionURL() const { return root_ + "/" + capture_layout::kConnectionFile; }
  std::string lockURL() const { return root_ + "/" + capture_layout::kLockFile; }

  // The capture folder and its two sub-folders, held open by descriptor for
  // one operation. Any of them may be absent (files::Directory says how that
  // behaves).
  struct OpenFolder {
    files::Directory root, events, sessions;
  };

  // Puts the folder in order before a locked operation: creates the folder
  // (with missing parents) when missing, opens it without following a link,
  // removes "turns", creates "events" and "sessions" when missing and opens
  // them the same way; each is refused unless it is a real folder, and given
  // 0700 again when it has other bits. Throws the first failure.
  void prepare() const { preparedFolder(); }
  // The same, answering the folders it opened. Without `lookingForTurns`
  // "turns" is left for the caller (the capture lock looks for it).
  OpenFolder preparedFolder(bool lookingForTurns = true) const;
  // The folders as they are, without preparation: absent ones stay absent.
  // A link (or another type) at any of the three names is refused.
  OpenFolder openFolder() const;

  // Runs `body` with the prepared folder under the capture lock and answers
  // its result; the lock is released and every descriptor closed whatever the
  // body does. Not re-entrant.
  template <class Body>
  auto withCaptureLock(Body&& body) -> decltype(body(std::declval<const OpenFolder&>())) {
    CaptureLock lock(*this);
    return std::forward<Body>(body)(lock.folder());
  }

  // Whether the name is that of a temporary file of the store's writers:
  // "." + a record's or an event file's name + "." + UUID.
  static bool isStoreTemporary(std::string_view name);

  // Fails with ReviewError "Tavix’s capture folder contains an unexpected file
  // type." unless the item itself (a link not followed) is a folder
  // (`directory`) or a regular file. A missing item fails with PosixError.
  static void requireRegular(const std::string& path, bool directory);

  // The record in the file, or nothing when no file is there (following
  // links: a dangling link is no file). A symbolic link to a file or any other
  // type fails, so does a file above 4,000,000 bytes, and so does a file that
  // does not decode (JsonError), rather than giving nothing.
  // `typeChecked`, when given, tells whether the read saw that a write to the
  // path may go ahead (a regular file, a dangling link or nothing there); a
  // rewrite under the same lock then need not look again.
  // The folder that holds the file is opened by descriptor (a link there is
  // refused; no folder is no record) and the file read through it.
  template <class Record>
  std::optional<Record> read(const std::string& path, bool* typeChecked = nullptr) const {
    RecordBytes bytes(*this);
    if (!readRecordBytes(path, typeChecked)) return std::nullopt;
    return Record::fromJSON(bytes.text());
  }
  // The same for the file `name` of an open folder.
  template <class Record>
  std::optional<Record> read(const files::Directory& folder, const std::string& name,
                             bool* typeChecked = nullptr) const {
    RecordBytes bytes(*this);
    if (!readRecordBytes(folder, name, typeChecked)) return std::nullopt;
    return Record::fromJSON(bytes.text());
  }

  // Replaces the file whole and atomically with the record (compact JSON, "/"
  // not escaped), owner-only (0600). Refuses to write over anything that is
  // not a regular file, unless `typeChecked` says that a read of the same
  // path under the same lock already looked.
  template <class Record>
  void write(const Record& record, const std::string& path, bool typeChecked = false) const {
    RecordBytes bytes(*this);
    record.toJSON(recordBytes_);
    writeRecordBytes(bytes.text(), path, typeChecked);
  }
  // The same for the file `name` of an open folder.
  // `temporaries`, when given, is the folder the temporary file is made in
  // (the capture folder, for a record of a sub-folder; see CaptureLock).
  template <class Record>
  void write(const Record& record, const files::Directory& folder, const std::string& name,
             bool typeChecked = false, const files::Directory* temporaries = nullptr) const {
    RecordBytes bytes(*this);
    record.toJSON(recordBytes_);
    writeRecordBytes(bytes.text(), folder, name, typeChecked, temporaries);
  }

  // The policy, without preparation or lock; nothing when there is none.
  std::optional<CapturePolicy> policy() const;
  // Switches capture on or off; keeps the current generation (and its
  // enabledAt) when asked to and one exists, otherwise makes a new one.
  // Answers false when capture was switched off by removing the policy,
  // because the new one could not be written (a full disk): no policy is
  // capture off, and its generation is gone.
  bool setEnabled(bool enabled, double now, bool keepingGeneration);
  // The connection record, read under the lock; nothing when there is none.
  std::optional<CaptureConnection> connection();

  // Files one tool call under the capture lock (points in time are seconds
  // since 2001-01-01T00:00:00Z). Throws on store failures.
  // `argumentsSize`, when given, bounds the length of the arguments written
  // as JSON (the request line's length does): the event line is then made in
  // one allocation, however long it is.
  HookReceipt record(CaptureTool tool, const std::string& session, json::Node arguments, double now,
                     size_t argumentsSize = 0);
  // The same for arguments held as a Value.
  HookReceipt record(CaptureTool tool, const std::string& session, const json::Value& arguments, double now);

  // Stamps connection.json with the handshake time and plug-in version, under
  // the capture lock. Throws on failure.
  void markConnected(const std::optional<std::string>& pluginVersion, double now);

  // Replaces connection.json with the record, left without the client's
  // texts that would make it too large to read back.
  // For a caller that holds the lock.
  void writeConnection(CaptureConnection& connection, const OpenFolder& folder, bool typeChecked) const;

  // Removes one conversation's event file and ask record, under the lock.
  void deleteSession(const std::string& sessionID);
  // Empties the folder's conversations, then starts a new generation, under
  // the lock. When only the new generation fails, FileWriteError is thrown
  // (the conversations are gone, the generation is as it was).
  void clear(double now);

  // The instruction that asks the model for the person's first (request
  // present) or latest message; nothing for a prompt key that is empty or
  // longer than 200 bytes.
  static std::optional<std::string> firstMessageInstruction(const std::string& session, const std::string& promptKey,
                                                            std::optional<std::string_view> request, bool midTurn);
  // The digest of a request with its spacing made uniform.
  static std::string requestDigest(std::string_view request);

 private:
  // Prepares the folder and holds the exclusive lock on capture.lock for its
  // lifetime (see the locking rules in capture_lock.cc).
  class CaptureLock {
   public:
    explicit CaptureLock(const HookCaptureStore& store);
    ~CaptureLock();
    CaptureLock(const CaptureLock&) = delete;
    CaptureLock& operator=(const CaptureLock&) = delete;
    const OpenFolder& folder() const { return folder_; }

   private:
    OpenFolder folder_;
    files::Descriptor lock_;
  };

  // The bytes of one record read or written, in a buffer the store reuses
  // from record to record (one thread uses a store), so that the records of
  // an event cost no allocation. Only the buffer's memory is kept: its
  // contents serve one read or write and are never looked at again, and a
  // buffer grown large by a large record is let go when it is done with.
  class RecordBytes {
   public:
    explicit RecordBytes(const HookCaptureStore& store) : buffer_(store.recordBytes_) {}
    ~RecordBytes() {
      if (buffer_.capacity() > kKeptRecordBuffer) std::string().swap(buffer_);
    }
    RecordBytes(const RecordBytes&) = delete;
    RecordBytes& operator=(const RecordBytes&) = delete;
    std::string_view text() const { return buffer_; }

   private:
    std::string& buffer_;
  };
  static constexpr size_t kKeptRecordBuffer = 64 * 1024;

  // Reads the record file's bytes into recordBytes_; false when there is
  // none (see read).
  bool readRecordBytes(const std::string& path, bool* typeChecked) const;
  bool readRecordBytes(const files::Directory& folder, const std::string& name, bool* typeChecked) const;
  void writeRecordBytes(std::string_view bytes, const std::string& path, bool typeChecked) const;
  void writeRecordBytes(std::string_view bytes, const files::Directory& folder, const std::string& name,
                        bool typeChecked, const files::Directory* temporaries = nullptr) const;

  // The body of markConnected, for a caller that already holds the lock.
  void stampConnection(const OpenFolder& folder, const std::optional<std::string>& pluginVersion, double now);
  // Removes "turns" and the temporary files that writers killed before their
  // rename left in the capture folder, in one pass over its entries. Runs
  // under the lock, which every writer holds, so each temporary file found
  // is abandoned, whatever its age. Failures are left for the next time.
  static void tidy(const OpenFolder& folder);
  // Retention of event files and ask records. Runs inside record's lock;
  // `recording` is the event file's name of the conversation being recorded,
  // which stays whatever its time.
  void prune(const OpenFolder& folder, double now, std::string_view recording);
  // The same on the folder as it is (for tests).
  void prune(double now) { prune(openFolder(), now, {}); }

  // A conversation's file names: its session digest, event file and ask record.
  struct SessionFiles {
    std::string session, name, eventFile, askRecordFile;
  };
  // Those of the session, kept for the next event of the same conversation
  // (a digest is worked out once per conversation, not per event).
  const SessionFiles& sessionFiles(const std::string& session);

  // Lets tests reach the private members above.
  friend struct HookCaptureStoreAccess;

  // Throws kNoFolder when the root is empty; every way into the folder
  // passes here first.
  void requireFolder() const;

  std::string root_;
  // The paths of "events" and "sessions", kept for the store's life so that
  // the folders opened for one operation name themselves in messages without
  // a copy of their paths.
  std::string eventsPath_, sessionsPath_;
  int64_t logLimit_ = kLogLimit;
  std::optional<SessionFiles> lastSession_;
  mutable std::string recordBytes_;  // see RecordBytes
};

}  // namespace tavix
