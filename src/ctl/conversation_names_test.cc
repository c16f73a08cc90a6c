// Which conversation a name typed on the command line stands for.

#include "ctl/conversation_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "digest/capture_digest.h"

namespace tavix {
namespace {

using Kind = ConversationNames::Resolution::Kind;

TEST(ConversationNames, ANameStandsForExactlyOneConversation) {
  // Two client session ids that share their first 8 characters, a key that
  // looks like a digest, and a conversation whose key the folder does not tell.
  const std::string first = "384b442f-1111-4222-8333-444455556666";
  const std::string second = "384b442f-9999-4222-8333-444455556666";
  const std::string hexKey(64, 'a');
  const std::string unknownKey = "filed by a review";
  std::map<std::string, std::string> keys;
  for (const std::string& key : {first, second, hexKey}) keys[CaptureDigest::string(key)] = key;
  std::set<std::string> digests;
  for (const auto& [digest, key] : keys) digests.insert(digest);
  const std::string unnamed = CaptureDigest::string(unknownKey);
  digests.insert(unnamed);
  int lookups = 0;
  ConversationNames::KeyOf keyOf = [&](const std::string& digest) -> std::optional<std::string> {
    ++lookups;
    auto it = keys.find(digest);
    return it == keys.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  const std::string a = CaptureDigest::string(first), b = CaptureDigest::string(second);
  const std::string h = CaptureDigest::string(hexKey);
  // Digits that begin no digest and no key.
  std::string free = "0000";
  while (std::any_of(digests.begin(), digests.end(), [&](const std::string& d) { return d.starts_with(free); })) {
    ++free[3];
  }
  std::string upper = a.substr(0, 10);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    std::string typed;
    Kind kind;
    std::string digest;                   // Found
    std::vector<std::string> candidates;  // Ambiguous, TooShort (sorted)
  };
  std::vector<std::string> both = {a, b};
  std::sort(both.begin(), both.end());
  const std::vector<Case> cases = {
      {first, Kind::Found, a, {}},                          // a whole key
      {a, Kind::Found, a, {}},                              // a whole digest
      {unnamed, Kind::Found, unnamed, {}},                  // a digest whose key is unknown
      {unknownKey, Kind::Found, unnamed, {}},               // its key, though no event line tells it
      {"384b442f-1", Kind::Found, a, {}},                   // a key's unique beginning
      {"384b442f-9", Kind::Found, b, {}},
      {"384b442f", Kind::Ambiguous, "", both},              // the beginning of two keys
      {"384b", Kind::Ambiguous, "", both},
      {a.substr(0, 12), Kind::Found, a, {}},                // a digest prefix
      {upper, Kind::Found, a, {}},                          // in capitals
      {hexKey, Kind::Found, h, {}},                         // a key that looks like a digest
      {"aaaaaaaa", Kind::Found, h, {}},                     // and the beginning of that key
      {free, Kind::NotFound, "", {}},
      {"nosuch-key", Kind::NotFound, "", {}},
      {"384B442F", Kind::NotFound, "", {}},                 // a key's beginning keeps its case
      {first + "x", Kind::NotFound, "", {}},                // longer than the key
      {a + "0", Kind::NotFound, "", {}},                    // longer than a digest
      {"", Kind::NotFound, "", {}},
      {a.substr(0, 3), Kind::TooShort, "", {a}},            // three digits of a listed digest
      {"zz", Kind::TooShort, "", {}},
      {"384", Kind::TooShort, "", {}},                      // too short even for a key's beginning
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("typed \"" + c.typed + "\"");
    ConversationNames::Resolution found = ConversationNames::resolve(c.typed, digests, keyOf);
    EXPECT_EQ(static_cast<int>(found.kind), static_cast<int>(c.kind));
    EXPECT_EQ(found.digest, c.digest);
    EXPECT_EQ(found.candidates, c.candidates);
    if (c.kind == Kind::Ambiguous) {
      EXPECT_EQ(found.byKey, std::set<std::string>(both.begin(), both.end()));
    }
  }

  // A whole key or digest is taken without reading any conversation's key.
  lookups = 0;
  ConversationNames::resolve(first, digests, keyOf);
  ConversationNames::resolve(b, digests, keyOf);
  EXPECT_EQ(lookups, 0);
}

TEST(ConversationNames, TheSessionKeyOfAnEventFile) {
  const std::string key = "384b442f-1111-4222-8333-444455556666";
  const std::string digest = CaptureDigest::string(key);
  const std::string line =
      R"({"at":1,"generation":"g","tool":"capture_event","arguments":{"tavix_session_key":")" + key +
      R"(","hook_event_name":"UserPromptSubmit","prompt":"hi"}})";
  const std::string quoting = R"({"at":1,"arguments":{"tool_input":{"tavix_session_key":"other"},"prompt":"say \"tavix_session_key\":\"x\""}})";
  const std::string escaped = "café \"quoted\"\\";
  const std::string escapedLine = R"({"arguments":{"tavix_session_key":"caf\u00e9 \"quoted\"\\"}})";
  struct Case {
    const char* name;
    std::string bytes;
    std::string digest;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"the first line", line + "\n", digest, key},
      {"a later line", quoting + "\n" + line + "\n", digest, key},
      {"a key of another conversation", line + "\n", CaptureDigest::string("other"), std::nullopt},
      {"quoted in a tool's input", quoting + "\n", CaptureDigest::string("other"), "other"},
      {"inside a string", quoting + "\n", CaptureDigest::string("x"), std::nullopt},
      {"escapes", escapedLine + "\n", CaptureDigest::string(escaped), escaped},
      {"cut before the key ends", line.substr(0, line.find(key) + 8), digest, std::nullopt},
      {"nothing", "", digest, std::nullopt},
      {"not JSON", "\"tavix_session_key\":\"\\u12\"", CaptureDigest::string("\\u12"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConversationNames::sessionKeyIn(c.bytes, c.digest), c.key);
  }
}

}  // namespace
}  // namespace tavix
