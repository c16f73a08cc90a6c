#pragma once
// How a person names a conversation on the command line, and which
// conversation of the folder a name stands for.
//
// A conversation is filed under its session digest (the SHA-256 of its
// session key), so "events" shows that digest; the client shows the session
// key itself (a Claude session id, for example "claude --resume
// 384b442f-…"). Either names it:
//  - its whole session key, or its whole digest;
//  - the beginning of its session key, at least 4 characters (as the client
//    prints it, often shortened);
//  - the beginning of its digest, at least 4 hexadecimal digits, in either
//    case (as "events" shows it).
// A name names a conversation only when exactly one conversation of the
// folder fits it; otherwise it names none, or too many.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::ConversationNames {

// The fewest characters of a beginning (of a digest or a session key) that
// may name a conversation: fewer would name one by chance as the folder grows.
inline constexpr size_t kShortestBeginning = 4;

struct Resolution {
  enum class Kind {
    Found,      // `digest` is the conversation named
    NotFound,   // no conversation fits the name
    TooShort,   // no key is the name, and it is too short to be a beginning
    Ambiguous,  // `candidates` (two or more) fit the name
  };
  Kind kind = Kind::NotFound;
  std::string digest;
  // Ambiguous: the digests that fit, sorted. TooShort: the digests whose
  // beginning it is (it would fit them if it were long enough).
  std::vector<std::string> candidates;
  // Of the candidates, those whose session key (rather than digest) begins
  // with the name.
  std::set<std::string> byKey;
};

// The session key of the conversation with that digest, when the folder
// tells it; asked only when the name is not a whole key or digest.
using KeyOf = std::function<std::optional<std::string>(const std::string& digest)>;

// Which of the conversations `digests` (session digests) the name `typed`
// stands for.
Resolution resolve(std::string_view typed, const std::set<std::string>& digests, const KeyOf& keyOf);

// The session key that the start of a conversation's event file holds: the
// first "tavix_session_key" string in it whose digest is `digest` (the
// file's own name), so that a key found in some other place (a tool's input
// that quotes one) never names the wrong conversation. Nothing when the
// bytes hold none.
std::optional<std::string> sessionKeyIn(std::string_view eventFileStart, std::string_view digest);

}  // namespace tavix::ConversationNames
