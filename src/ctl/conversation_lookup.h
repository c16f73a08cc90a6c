#pragma once
// Which conversation of the capture folder a name given on the command line
// stands for, and how a conversation is shown to people: its abbreviated
// digest and the label after it. How names fit digests and keys is in
// conversation_names.h; this reads what they need from the held folder.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ctl/capture_folder.h"

namespace tavix::CaptureCtl {

// The session digest that a command line names, as one of:
//  - the session key of a conversation in the folder;
//  - 4 to 64 hexadecimal digits that begin the digest of exactly one
//    conversation (an abbreviated digest, as "events" shows them);
//  - any other session key, whose conversation need not exist yet.
// Hexadecimal digits that begin no digest, or several, fail with a message
// that says so and names the candidates.
std::string resolveSession(const HookCaptureStore& store, const std::string& keyOrDigest);

// The session digest of the conversation that `name` stands for. Fails with
// a message that repeats the name and says why when it stands for none or
// for several. For a follower (`mayWait`), a name that fits no conversation
// is the session key of one still to come, which `notes` is told.
std::string resolveConversation(const HookCaptureStore& store, const HeldFolder& folder, const std::string& name,
                                bool mayWait, std::ostream* notes);

// The names of the conversations the folder knows (event files and ask
// records), each a session digest.
std::set<std::string> knownDigests(const HeldFolder& folder);

// The session key that a conversation's event file holds near its start
// (the first event of a conversation carries it); nothing when it holds none.
std::optional<std::string> storedSessionKey(const CapturedEvents::FolderReader& events, const std::string& digest);

// A session key as listings show it beside the abbreviated digest: its first
// `length` bytes (as shortLengths gives them for the keys shown together),
// and the rest of a character cut there, made safe to show.
std::string shortSessionKey(const std::string& key, size_t length);

// For the shells' completion: one line per name of each conversation in the
// folder, newest first: its abbreviated digest, then the beginning of its
// session key (as long as it must be to be unique, and only when it is made
// of characters a shell word and a completion list take as they are), each
// followed by a tab and the conversation's first prompt. Nothing when the
// folder cannot be read.
void printCompletionNames(const HookCaptureStore& store, std::ostream& out);

// How many digits of each digest tell it apart from the others: at least
// kShortDigest, more where two share a longer beginning.
std::map<std::string, size_t> shortLengths(const std::vector<std::string>& digests);

// What a conversation's heading says after its digest: its first prompt, cut
// to `characters`, or what stands for calls without a session key. Nothing
// past `upTo` bytes of its file is read.
std::string conversationLabel(const CapturedEvents::FolderReader& events, const std::string& digest,
                              size_t characters, int64_t upTo = std::numeric_limits<int64_t>::max());

}  // namespace tavix::CaptureCtl
