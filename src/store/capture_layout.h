#pragma once
// The capture folder's layout, written once for the receiver and the
// companion tool alike:
//
//   <capture folder>/          owner-only (0700)
//     policy.json              whether capture is on, and in which generation
//     connection.json          the last handshake and the last event
//     capture.lock             the lock every operation on the folder takes
//     events/<digest>.jsonl    one conversation's event lines
//     sessions/<digest>.json   one conversation's ask record
//
// <digest> is the SHA-256 digest of the conversation's session key, so that
// nothing a client sends becomes part of a path. Retention keeps the most
// recent conversations of the last days, by the numbers below.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace tavix::capture_layout {

inline constexpr char kPolicyFile[] = "policy.json";
inline constexpr char kConnectionFile[] = "connection.json";
inline constexpr char kLockFile[] = "capture.lock";
inline constexpr char kEventsFolder[] = "events";
inline constexpr char kSessionsFolder[] = "sessions";
// A folder older builds kept; it is removed when the folder is prepared.
inline constexpr char kOldTurnsFolder[] = "turns";

// The extensions, without their full stop.
inline constexpr char kEventExtension[] = "jsonl";
inline constexpr char kRecordExtension[] = "json";

// The names of a conversation's files in "events" and "sessions".
std::string eventFileName(std::string_view digest);
std::string askRecordFileName(std::string_view digest);

// Whether the name ends in ".<extension>"; the part of the name before its
// last full stop.
bool hasExtension(std::string_view name, std::string_view extension);
std::string_view stemOf(std::string_view name);

// Retention: the conversations kept, the most recently active first, and
// how old the oldest may be.
inline constexpr size_t kKeptConversations = 50;
inline constexpr int kKeptDays = 7;
inline constexpr double kKeptSeconds = kKeptDays * 86'400.0;

// Whether an item the store reads, writes or files into may be used: it
// belongs to the user the process runs as (whoever that is, the superuser
// too, so that nobody else can read or plant what it files), and a file has
// no name but its own (a second link would let another name read or change
// it). Anything else is an unexpected file type, refused, never changed.
bool isOurs(const files::Attributes& attributes);

// The one rule for an item where a folder belongs: whether the errno of an
// open of it as a folder without following links says it is something else
// (a link, a file, a pipe), which the store refuses as an unexpected file type.
bool notAFolder(int code);

}  // namespace tavix::capture_layout
