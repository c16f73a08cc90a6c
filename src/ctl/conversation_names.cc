/*
 * Decides which known digest a typed name stands for, and finds a conversation's session key in
 * the first bytes of its event file. resolve tries the name as a whole digest, then as a whole key
 * by hashing it, and only then as the beginning of digests and keys, asking keyOf for each stored
 * key. sessionKeyIn scans for the key member and accepts a value only when its digest is the
 * expected one.
 */
#include "ctl/conversation_names.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "digest/capture_digest.h"
#include "json/json.h"

namespace tavix::ConversationNames {
namespace {

bool isWholeDigest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool isHexadecimal(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The digests that begin with the hexadecimal digits `typed`, in either case.
std::vector<std::string> digestsBeginningWith(std::string_view typed, const std::set<std::string>& digests) {
  std::vector<std::string> found;
  if (!isHexadecimal(typed) || typed.size() > 64) return found;
  const std::string prefix = lowerCase(typed);
  // The set is sorted, so matches form one run starting at lower_bound; for "3A7F" the run of
  // "3a7f…" is walked until a digest no longer begins with it.
  for (auto it = digests.lower_bound(prefix); it != digests.end() && it->starts_with(prefix); ++it) {
    found.push_back(*it);
  }
  return found;
}

}  // namespace

Resolution resolve(std::string_view typed, const std::set<std::string>& digests, const KeyOf& keyOf) {
  Resolution result;
  // An empty name leaves the Resolution as default-constructed.
  if (typed.empty()) return result;
  // A whole digest names its conversation, then a whole key names its own.
  if (isWholeDigest(typed) && digests.count(std::string(typed))) {
    result.kind = Resolution::Kind::Found;
    result.digest = typed;
    return result;
  }
  // A whole key is tried before the length check, so even a two-character key names its
  // conversation.
  if (std::string keyDigest = CaptureDigest::string(typed); digests.count(keyDigest)) {
    result.kind = Resolution::Kind::Found;
    result.digest = keyDigest;
    return result;
  }
  // Below kShortestBeginning no key is read; only fitting digests are listed as candidates.
  if (typed.size() < kShortestBeginning) {
    result.kind = Resolution::Kind::TooShort;
    result.candidates = digestsBeginningWith(typed, digests);
    return result;
  }

  std::set<std::string> fits;
  for (const std::string& digest : digestsBeginningWith(typed, digests)) fits.insert(digest);
  // Every known digest's key is asked for. The set merges a conversation that fits by both digest
  // and key, so it counts once. Keys match case-sensitively, unlike digests.
  for (const std::string& digest : digests) {
    std::optional<std::string> key = keyOf(digest);
    if (key && key->starts_with(typed)) {
      fits.insert(digest);
      result.byKey.insert(digest);
    }
  }
  if (fits.size() == 1) {
    result.kind = Resolution::Kind::Found;
    result.digest = *fits.begin();
    // byKey matters only to ambiguity messages.
    result.byKey.clear();
    return result;
  }
  result.kind = fits.empty() ? Resolution::Kind::NotFound : Resolution::Kind::Ambiguous;
  result.candidates.assign(fits.begin(), fits.end());
  return result;
}

std::optional<std::string> sessionKeyIn(std::string_view eventFileStart, std::string_view digest) {
  // Event lines are compact JSON, so a member is written exactly so. The
  // pattern cannot start inside a string: a quote there is escaped.
  constexpr std::string_view kMember = "\"tavix_session_key\":\"";
  for (size_t at = eventFileStart.find(kMember); at != std::string_view::npos;
       at = eventFileStart.find(kMember, at + 1)) {
    // open is the quote that starts the value.
    const size_t open = at + kMember.size() - 1;
    size_t close = open + 1;
    while (close < eventFileStart.size() && eventFileStart[close] != '"' && eventFileStart[close] != '\n') {
      // A backslash skips the byte after it, so an escaped quote does not end the value; a newline
      // ends the search without a closing quote.
      close += eventFileStart[close] == '\\' ? 2 : 1;
    }
    // A value cut off by the end of the read window, or by a line end, is skipped.
    if (close >= eventFileStart.size() || eventFileStart[close] != '"') continue;
    json::Value value;
    try {
      // Parsing the quoted text decodes its escapes into the key itself.
      value = json::parse(eventFileStart.substr(open, close - open + 1));
    } catch (const std::exception&) {
      continue;
    }
    // Empty keys are refused, and the digest check rejects a key that belongs to another
    // conversation.
    if (value.isString() && !value.asString().empty() && CaptureDigest::string(value.asString()) == digest) {
      return value.asString();
    }
  }
  return std::nullopt;
}

}  // namespace tavix::ConversationNames
