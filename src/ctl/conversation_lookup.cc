/*
 * Turns names typed on the command line into session digests, and shows conversations to people as
 * abbreviated digests with labels and as completion lines. knownDigests gathers digests from event
 * files and from ask-record names, and storedSessionKey reads a key back from the start of an
 * event file. resolveConversation gives both to ConversationNames::resolve, reading each key
 * lazily and at most once, and turns every outcome other than a match into a Failure, except that
 * a follower may wait on an unknown name. shortLengths abbreviates digests and keys alike.
 */
#include "ctl/conversation_lookup.h"

#include <algorithm>

#include "ctl/conversation_names.h"
#include "digest/capture_digest.h"
#include "store/capture_layout.h"

namespace tavix::CaptureCtl {
namespace {

// How a person names a conversation, said where a name fits none.
const std::string kHowConversationsAreNamed =
    "A conversation is named by its session key or the key's first 4 or more characters (as the client shows it, "
    "for example in \"claude --resume\"), or by 4 or more leading digits of its digest (as \"" +
    std::string(kProgram) + " events\" shows them).";

// Shown for the digest of the empty key, which conversationLabel checks before reading any event
// file.
const std::string kNoSessionKeyLabel = "(calls without a session key)";

// Only the lowercase form counts, so an ask record whose stem is in uppercase is not taken as a
// conversation.
bool looksLikeDigest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

// Reads 4 KiB first and, only when no key is found there and the file is longer, grows to 64 KiB,
// keeping the bytes already read. For a 10 KiB file: 4096 bytes, no key, so it resizes to 10240,
// reads from 4096, and stops because 10240 < 65536.
std::optional<std::string> storedSessionKey(const CapturedEvents::FolderReader& events, const std::string& digest) {
  // The key comes first in a hook's arguments; the larger window holds the
  // first event's start whatever its prompt, the smaller one almost always
  // (listings read the key of every conversation they head).
  constexpr size_t kKeyWindows[] = {4 * 1024, 64 * 1024};
  const std::string name = capture_layout::eventFileName(digest);
  std::optional<CapturedEvents::OpenFile> file = events.openFile(name);
  if (!file) return std::nullopt;
  std::string start;
  for (size_t window : kKeyWindows) {
    const size_t from = start.size();
    start.resize(static_cast<size_t>(std::min<int64_t>(file->state.size, static_cast<int64_t>(window))));
    size_t got = from;
    while (got < start.size()) {
      size_t n = files::readAt(file->fd.get(), start.data() + got, start.size() - got,
                               static_cast<int64_t>(got), events.pathOf(name));
      // A read that returns nothing ends the window early, and only what was read is searched.
      if (n == 0) break;
      got += n;
    }
    start.resize(got);
    // sessionKeyIn accepts only a key whose digest is this one, so another conversation's key
    // quoted in a prompt is passed over.
    if (std::optional<std::string> key = ConversationNames::sessionKeyIn(start, digest)) return key;
    if (got < window) break;  // the whole file was read
  }
  return std::nullopt;
}

void printCompletionNames(const HookCaptureStore& store, std::ostream& out) {
  // Lines are gathered first and written only after every step succeeded, so a failure part way
  // leaves the output empty.
  std::string lines;
  try {
    HeldFolder folder = holdFolder(store);
    if (!folder.root.present()) return;
    std::vector<std::string> digests;
    for (const CapturedEvents::Conversation& conversation : CapturedEvents::conversations(folder.events)) {
      digests.push_back(conversation.digest);
    }
    // Conversations known only from ask records follow those with event files, each added once.
    for (const std::string& digest : knownDigests(folder)) {
      if (std::find(digests.begin(), digests.end(), digest) == digests.end()) digests.push_back(digest);
    }
    std::map<std::string, std::string> keys;  // by digest
    for (const std::string& digest : digests) {
      std::optional<std::string> key = storedSessionKey(folder.events, digest);
      // A key with any character outside this set, such as a space or a quote, gets no line of its
      // own; its conversation is offered by digest only.
      const bool plain = key && key->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                       "0123456789._-+@%,") == std::string::npos;
      if (plain) keys[digest] = *key;
    }
    std::vector<std::string> keyList;
    for (const auto& [digest, key] : keys) keyList.push_back(key);
    // Keys are abbreviated only against the other plain keys, and digests only against the
    // digests.
    std::map<std::string, size_t> digestLengths = shortLengths(digests), keyLengths = shortLengths(keyList);
    for (const std::string& digest : digests) {
      const std::string label = "\t" + conversationLabel(folder.events, digest, 60) + "\n";
      lines += digest.substr(0, digestLengths[digest]) + label;
      auto key = keys.find(digest);
      // Plain keys are ASCII, so cutting by bytes never splits a character here.
      if (key != keys.end()) lines += key->second.substr(0, keyLengths[key->second]) + label;
    }
  } catch (const std::exception&) {
    return;  // a completion offers nothing rather than an error
  }
  out << lines;
}

// With a key of "ab" followed by "é" (bytes C3 A9) and length 3, end lands on A9, a continuation
// byte, so it moves to 4 and "é" stays whole.
std::string shortSessionKey(const std::string& key, size_t length) {
  // A UTF-8 continuation byte stays with its lead.
  size_t end = std::min(length, key.size());
  while (end < key.size() && (static_cast<unsigned char>(key[end]) & 0xC0) == 0x80) ++end;
  return shown(key.substr(0, end));
}

// The set sorts the digests and merges a conversation that has both an event file and an ask
// record. A session file counts only with the record extension and a 64-digit lowercase stem.
std::set<std::string> knownDigests(const HeldFolder& folder) {
  std::set<std::string> digests;
  for (const CapturedEvents::Conversation& conversation : CapturedEvents::conversations(folder.events)) {
    digests.insert(conversation.digest);
  }
  for (const std::string& name : folder.sessions.names()) {
    const std::string_view stem = capture_layout::stemOf(name);
    if (capture_layout::hasExtension(name, capture_layout::kRecordExtension) && looksLikeDigest(stem)) {
      digests.insert(std::string(stem));
    }
  }
  return digests;
}

// Once the strings are sorted, the longest beginning one of them shares with any other is shared
// with one of its neighbours, so only neighbours are compared. For "3a7f9c…" next to "3a7f9d…", 5
// shared characters give 6, unless kShortDigest is larger. The length never exceeds the string
// itself.
std::map<std::string, size_t> shortLengths(const std::vector<std::string>& digests) {
  std::vector<std::string> sorted = digests;
  std::sort(sorted.begin(), sorted.end());
  std::map<std::string, size_t> lengths;
  auto common = [](const std::string& a, const std::string& b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n;
  };
  for (size_t i = 0; i < sorted.size(); ++i) {
    size_t shared = 0;
    if (i > 0) shared = std::max(shared, common(sorted[i], sorted[i - 1]));
    if (i + 1 < sorted.size()) shared = std::max(shared, common(sorted[i], sorted[i + 1]));
    lengths[sorted[i]] = std::min<size_t>(sorted[i].size(), std::max(kShortDigest, shared + 1));
  }
  return lengths;
}

std::string conversationLabel(const CapturedEvents::FolderReader& events, const std::string& digest,
                              size_t characters, int64_t upTo) {
  static const std::string noKeyDigest = CaptureDigest::string("");
  if (digest == noKeyDigest) return kNoSessionKeyLabel;
  return CapturedEvents::firstPrompt(events, capture_layout::eventFileName(digest), characters, upTo);
}

std::string resolveConversation(const HookCaptureStore& store, const HeldFolder& folder, const std::string& name,
                                bool mayWait, std::ostream* notes) {
  using Kind = ConversationNames::Resolution::Kind;
  const std::set<std::string> known = knownDigests(folder);
  std::map<std::string, std::optional<std::string>> keys;  // read once per conversation
  auto keyOf = [&](const std::string& digest) -> std::optional<std::string> {
    // try_emplace caches an absent key too, so a conversation without a key is not read again.
    auto [it, added] = keys.try_emplace(digest);
    if (added) it->second = storedSessionKey(folder.events, digest);
    return it->second;
  };
  const ConversationNames::Resolution found = ConversationNames::resolve(name, known, keyOf);
  if (found.kind == Kind::Found) return found.digest;

  std::map<std::string, size_t> lengths = shortLengths(std::vector<std::string>(known.begin(), known.end()));
  auto shortDigest = [&](const std::string& digest) {
    // Shows at least one character more than was typed, up to all 64, so each candidate visibly
    // goes on from the typed name. For "3a7", that is at least 4 digits.
    return digest.substr(0, std::max(lengths[digest], std::min<size_t>(name.size() + 1, 64)));
  };
  const std::string noConversation = "no conversation in " + shown(store.root()) + " is named " + typedText(name);
  switch (found.kind) {
    case Kind::Found:
      break;
    case Kind::NotFound:
    case Kind::TooShort:
      // Waiting applies only when not even a prefix fitted; the name is then taken as a whole
      // session key and its digest is followed.
      if (mayWait && !name.empty() && found.candidates.empty()) {
        if (notes != nullptr) {
          // One write, so that the line reaches a reader whole.
          *notes << std::string(kProgram) + ": no conversation is named " + typedText(name) +
                        " yet; waiting for one with that session key\n";
        }
        return CaptureDigest::string(name);
      }
      if (found.kind == Kind::TooShort) {
        // Whether the name is all hexadecimal decides which minimum the message cites.
        const bool hexadecimal = name.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        const std::string shortest = std::to_string(ConversationNames::kShortestBeginning);
        std::string message = noConversation + (hexadecimal ? ": a digest prefix needs at least " + shortest + " digits"
                                                            : ": the beginning of a session key needs at least " +
                                                                  shortest + " characters");
        if (!found.candidates.empty()) {
          message += " (" + typedText(name) + " begins ";
          // Joins the candidates as "a, b and c".
          for (size_t i = 0; i < found.candidates.size(); ++i) {
            message += (i == 0 ? "" : i + 1 == found.candidates.size() ? " and " : ", ") +
                       shortDigest(found.candidates[i]);
          }
          message += ")";
        }
        throw Failure(message);
      }
      throw Failure(noConversation + ".\n" + kHowConversationsAreNamed);
    case Kind::Ambiguous: {
      std::string message = typedText(name) + " is ambiguous; it begins the session key or digest of " +
                            std::to_string(found.candidates.size()) + " conversations:";
      for (const std::string& digest : found.candidates) {
        std::string label = conversationLabel(folder.events, digest, kExcerptCharacters);
        // Only candidates matched through their key have it printed, using the key already cached
        // by keyOf.
        std::optional<std::string> key = found.byKey.count(digest) ? keyOf(digest) : std::nullopt;
        message += "\n  " + shown(shortDigest(digest)) + (key ? "  session " + typedText(*key) : "") +
                   (label.empty() ? "" : "  " + label);
      }
      throw Failure(message);
    }
  }
  throw Failure(noConversation);
}

// Holds the folder for the single lookup, never waits, and writes no notes.
std::string resolveSession(const HookCaptureStore& store, const std::string& name) {
  return resolveConversation(store, holdFolder(store), name, /*mayWait=*/false, nullptr);
}

}  // namespace tavix::CaptureCtl
