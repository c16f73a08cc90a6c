// The floor under one recording: reads request lines from standard input like
// the receiver and, for each line, makes exactly the system calls that the
// receiver makes to file one hook event in the capture folder, with fixed
// bytes and no JSON, then writes a fixed reply line. recording_bench and
// ask_bench run it beside the real receiver on the same input.
//
// Per line (the capture folder in order, capture enabled), everything in
// the folder reached through the descriptors of the folders that hold it:
//   prepare:      open the capture folder, fstat it, open
//                 and fstat events/ and sessions/
//   lock:         openat capture.lock, flock LOCK_EX, then one pass over
//                 the capture folder's entries (getdents until the end)
//   policy:       openat, fstat, read, close
//   ask record:   openat, fstat, read, close of sessions/<stem>.json; where
//                 there is none, an event that is not a subagent's makes it
//                 (a temporary file, written, closed, renamed into place)
//   event:        fstatat, openat O_APPEND (O_CREAT|O_EXCL for a new
//                 file), pread last byte, write line, close
//   connection:   openat, fstat, read, close
//   rewrite:      openat temporary, write, close, renameat
//   retention:    after a UserPromptSubmit: list events/ with an fstatat
//                 of each entry, then list sessions/ (nothing to remove,
//                 no abandoned temporary file)
//   unlock:       flock LOCK_UN, close; close the three folders
//   reply:        write to standard output
// The stem stands for the session key's digest: the key itself, padded to
// the digest's 64 characters (no hashing: fixed work, no CPU of its own).

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::exit(1);
  }
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    check(n > 0, "write");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads the small record `name` in the folder `dir` like the store's bounded
// reader does; nothing when there is none.
std::string readRecord(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  check(::fstat(fd, &st) == 0, "fstat record");
  std::string bytes(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t used = 0;
  while (true) {
    ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    check(n >= 0, "read record");
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (used < bytes.size()) break;  // a short read is the end of a regular file
    bytes.resize(bytes.size() * 2);
  }
  ::close(fd);
  bytes.resize(used);
  return bytes;
}

// Replaces the record at `path` like the store's owner-only writer does
// after a read of the same record (which has already checked its type).
void replaceRecord(int dir, const std::string& name, const std::string& bytes) {
  // A fixed temporary name: making one costs the receiver no system call.
  const std::string temporary = "." + name + ".5F0E0D3C-2B1A-4C9D-8E7F-6A5B4C3D2E1F";
  int fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  check(fd >= 0, "open temporary");
  writeAll(fd, bytes);
  ::close(fd);
  check(::renameat(dir, temporary.c_str(), dir, name.c_str()) == 0, "rename");
}

// Opens a folder of the capture folder like the store does, and checks it.
int openFolder(int dir, const char* name) {
  int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY);
  struct stat st;
  check(fd >= 0 && ::fstat(fd, &st) == 0, "open folder");
  return fd;
}

// Lists a folder like the store does: entries read straight from the
// descriptor, and each one's attributes when asked for.
void listFolder(int dir, const char* name, bool withAttributes) {
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  check(fd >= 0, "open folder");
  alignas(struct dirent64) char buffer[16384];
  for (ssize_t n; (n = ::getdents64(fd, buffer, sizeof buffer)) > 0;) {
    for (ssize_t offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      struct stat st;
      if (withAttributes && entry->d_name[0] != '.') ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW);
    }
  }
  ::close(fd);
}

// The text of the request's session key, padded to 64 characters.
std::string stemOf(std::string_view request) {
  constexpr std::string_view key = "\"tavix_session_key\":\"";
  size_t start = request.find(key);
  check(start != std::string_view::npos, "session key");
  start += key.size();
  std::string stem(request.substr(start, request.find('"', start) - start));
  stem.resize(64, '~');  // a character no key here holds: "k-1" and "k-10" stay apart
  return stem;
}

}  // namespace

int main() {
  // The same pipe capacity as the receiver asks for.
  tavix::process::enlargePipe(0, 1 << 20);
  const char* rootValue = std::getenv("TESSARY_CAPTURE_ROOT");
  check(rootValue != nullptr, "TESSARY_CAPTURE_ROOT");
  const std::string root = rootValue;
  const std::string events = root + "/events", sessions = root + "/sessions";
  ::mkdir(root.c_str(), 0700);
  ::mkdir(events.c_str(), 0700);
  ::mkdir(sessions.c_str(), 0700);

  const std::string head = R"({"at":819156550.7203537,"generation":"00000000-0000-4000-8000-000000000000","tool":"capture_event","arguments":)";
  const std::string connectionRecord = R"({"connectedAt":819156542.7089461,"lastEventAt":819156550.7203537,"lastEvent":"PostToolUse"})";
  const std::string askRecordBytes = R"({"generation":"00000000-0000-4000-8000-000000000000","promptKey":"p-0","asked":true,"stopped":false,"answered":false})";
  const std::string reply = R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"continue\":true}","type":"text"}]}})" "\n";

  std::string buffer(1 << 18, '\0');
  std::string pending;
  std::string line;
  while (true) {
    ssize_t n = ::read(0, buffer.data(), buffer.size());
    check(n >= 0, "read input");
    if (n == 0) break;
    pending.append(buffer.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view request(pending.data() + start, end - start);
      struct stat st;

      const int rootFd = ::open(root.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY);
      check(rootFd >= 0 && ::fstat(rootFd, &st) == 0, "open capture folder");
      const int eventsFd = openFolder(rootFd, "events");
      const int sessionsFd = openFolder(rootFd, "sessions");

      int lockFd = ::openat(rootFd, "capture.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      check(lockFd >= 0 && ::flock(lockFd, LOCK_EX) == 0, "lock");
      // One pass over the capture folder's entries, through its own
      // descriptor (no "turns", no abandoned temporary file to remove).
      for (;;) {
        alignas(struct dirent64) char entries[16384];
        const ssize_t n = ::getdents64(rootFd, entries, sizeof entries);
        check(n >= 0, "list capture folder");
        if (n == 0) break;
      }

      readRecord(rootFd, "policy.json");
      const std::string stem = stemOf(request);
      const std::string eventFile = stem + ".jsonl";
      if (readRecord(sessionsFd, stem + ".json").empty() && request.find("\"agent_id\"") == std::string_view::npos) {
        replaceRecord(sessionsFd, stem + ".json", askRecordBytes);
      }

      // The event line: about as long as the request it files.
      line.assign(head);
      line.append(request.substr(0, request.size() > 232 ? request.size() - 232 : 0));
      line.append("}\n");
      int64_t size = ::fstatat(eventsFd, eventFile.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_size : -1;
      int eventFd = size >= 0 ? ::openat(eventsFd, eventFile.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC)
                              : ::openat(eventsFd, eventFile.c_str(),
                                         O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      check(eventFd >= 0, "open event file");
      if (size > 0) {
        char last;
        check(::pread(eventFd, &last, 1, size - 1) == 1, "pread");
      }
      writeAll(eventFd, line);
      ::close(eventFd);

      readRecord(rootFd, "connection.json");
      replaceRecord(rootFd, "connection.json", connectionRecord);

      if (request.find("\"hook_event_name\":\"UserPromptSubmit\"") != std::string_view::npos) {
        listFolder(rootFd, "events", true);
        listFolder(rootFd, "sessions", false);
      }

      ::flock(lockFd, LOCK_UN);
      ::close(lockFd);
      ::close(sessionsFd);
      ::close(eventsFd);
      ::close(rootFd);

      writeAll(1, reply);
    }
    pending.erase(0, start);
  }
  return 0;
}
