#include "json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "json/blocks.h"
#include "json_escape.h"

namespace tavix::json {
namespace {

// Keys written in byte order, whatever they share: long common beginnings,
// keys that begin other keys, escaped keys with NUL bytes, in objects small
// and large, from a document and from a value.
TEST(JsonDocument, SortedWritesOrderKeysByTheirBytes) {
  std::mt19937 random(11);
  const std::string stems[] = {"", "a", "ab", "abcdefgh", "abcdefghi", "tool_input_field_", "tool_input_field_x"};
  const std::string pieces[] = {"\\u0000", "0", "a", "Z", "/"};
  // Keys that share their first eight bytes, some ending within them (a
  // key and the same key with NUL bytes after it), some going on.
  std::vector<std::string> texts;
  std::string shared = "{";
  for (int i = 0; i < 60; ++i) {
    std::string key = "ab";
    for (int k = 0; k < (i < 6 ? i : 6); ++k) key += "\\u0000";
    if (i >= 6) key += std::to_string(100 - i);
    shared += (i ? ",\"" : "\"") + key + "\":" + std::to_string(i);
  }
  texts.push_back(shared + "}");
  // Keys that share a beginning of 200,000 bytes, and keys that each begin
  // all the keys after them but one: the order must not cost a pass over a
  // key for every eight bytes it shares, nor a level of the stack.
  std::string longShared = "{";
  for (int i = 0; i < 30; ++i) longShared += (i ? ",\"" : "\"") + std::string(200'000, 'x') + std::to_string(i % 27) + "\":" + std::to_string(i);
  texts.push_back(longShared + "}");
  std::string stairs = "{";
  for (int i = 1; i <= 2500; ++i) stairs += (i > 1 ? ",\"" : "\"") + std::string(i, 'x') + "y\":" + std::to_string(i);
  texts.push_back(stairs + "}");
  // Values of every kind, short numbers (written from the sort's records)
  // and longer ones among them.
  const std::string values[] = {"0", "-1", "12", "1.5", "-12", "1e9", "123", "1234", "-0.25", "true", "false",
                                "null", "\"v\"", "[1,2]", "{\"a\":2,\"b\":1}", "1E+2"};
  for (size_t members : {std::size(values), 100 * std::size(values)}) {
    std::string text = "{";
    for (size_t i = 0; i < members; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(members - i) + "\":" + values[i % std::size(values)];
    texts.push_back(text + "}");
  }
  for (size_t members : {5, 40, 200, 5000}) {
    std::string text = "{";
    for (size_t i = 0; i < members; ++i) {
      std::string key = stems[random() % std::size(stems)];
      const size_t extra = random() % 4;
      for (size_t k = 0; k < extra; ++k) key += pieces[random() % std::size(pieces)];
      if (i) text += ',';
      text += "\"" + key + "\":" + std::to_string(i);
    }
    texts.push_back(text + "}");
  }
  for (const std::string& text : texts) {
    Reader reader;
    Document document;
    ASSERT_TRUE(reader.read(text, document));
    // The model: the members put in order by a sort of their key strings,
    // then written as they stand.
    Value ordered = document.root().toValue();
    std::sort(ordered.mutableObject().begin(), ordered.mutableObject().end(),
              [](const Member& x, const Member& y) { return x.key < y.key; });
    for (bool slash : {false, true}) {
      const std::string expected = toString(ordered, {.escapeSlash = slash});
      EXPECT_EQ(toString(document.root(), {.sortKeys = true, .escapeSlash = slash}), expected) << text.substr(0, 100);
      EXPECT_EQ(toString(document.root().toValue(), {.sortKeys = true, .escapeSlash = slash}), expected)
          << text.substr(0, 100);
    }
  }
}

TEST(JsonWriter, EscapesAsConfigured) {
  Value v = parse(R"({"b":"a/b","a":["\u0001\u001f\u007f\b\f\n\r\t","é😀\u2028"],"c":{"z":null,"y":false}})");
  EXPECT_EQ(toString(v), "{\"b\":\"a/b\",\"a\":[\"\\u0001\\u001f\x7f\\b\\f\\n\\r\\t\",\"é😀\xE2\x80\xA8\"],"
                         "\"c\":{\"z\":null,\"y\":false}}");
  EXPECT_EQ(toString(v, {.sortKeys = true, .escapeSlash = true}),
            "{\"a\":[\"\\u0001\\u001f\x7f\\b\\f\\n\\r\\t\",\"é😀\xE2\x80\xA8\"],\"b\":\"a\\/b\","
            "\"c\":{\"y\":false,\"z\":null}}");
}

using testing::referenceEscape;

// Every byte value, alone or beside others, at every position around the
// ends of 16-byte blocks: the block escaper, the byte-at-a-time one (which
// processors without block comparisons run) and the definition agree.
TEST(JsonStrings, EveryByteEscapesAlikeOnEveryPath) {
  for (int byte = 0; byte < 256; ++byte) {
    for (size_t length = 0; length <= 40; ++length) {
      for (size_t at = 0; at <= length; ++at) {
        std::string text(length, 'a');
        text.insert(at, 1, static_cast<char>(byte));
        if (length % 4 == 1) text.push_back(static_cast<char>(byte));  // some with two
        for (bool slash : {false, true}) {
          std::string blocks = "prefix", bytewise = "prefix";
          writeString(text, blocks, slash);
          writeStringBytewise(text, bytewise, slash);
          const std::string expected = "prefix\"" + referenceEscape(text, slash) + "\"";
          ASSERT_EQ(blocks, expected) << byte << " " << length << " " << at;
          ASSERT_EQ(bytewise, expected) << byte << " " << length << " " << at;
        }
      }
    }
  }
  // Long texts, written beside what the string already holds: every byte
  // value in turn among runs of plain ones, and a plain run longer than the
  // writer's own buffer.
  std::string mixed;
  for (int i = 0; i < 20'000; ++i) mixed += i % 7 ? 'x' : static_cast<char>(i % 256);
  for (const std::string& text : {mixed, std::string(70'000, 'y') + "\n" + std::string(9'000, 'z')}) {
    for (bool slash : {false, true}) {
      std::string blocks = "[1,", bytewise = "[1,";
      writeString(text, blocks, slash);
      writeStringBytewise(text, bytewise, slash);
      EXPECT_EQ(blocks, "[1,\"" + referenceEscape(text, slash) + "\"");
      EXPECT_EQ(bytewise, blocks);
    }
  }
}

// Strings are escaped and decoded in blocks of bytes; every special byte and
// escape is tried at every position around the block boundaries, against a
// byte-at-a-time escaper and the known decoded text.
TEST(JsonStrings, EscapeAndDecodeAtEveryPosition) {
  const auto reference = referenceEscape;
  const std::string specials[] = {"\"", "\\", "/", "\n", "\x01", "\x1f", " ", "\x7f", "\xC3\xA9", "\xF0\x9F\x98\x80"};
  for (const std::string& special : specials) {
    for (size_t length = 0; length <= 40; ++length) {
      for (size_t at = 0; at <= length; ++at) {
        std::string text(length, 'a');
        text.insert(at, special);
        text.insert(0, length % 3 == 0 ? special : "");  // some with two
        for (bool slash : {false, true}) {
          std::string written;
          writeString(text, written, slash);
          ASSERT_EQ(written, "\"" + reference(text, slash) + "\"") << length << " " << at;
          ASSERT_EQ(parse("[" + written + "]").asArray()[0].asString(), text) << written;
        }
      }
    }
  }
  // Escaped forms the writer never makes decode as well, next to plain runs.
  const std::pair<std::string, std::string> escapes[] = {
      {"\\/", "/"}, {"\\u00e9", "\xC3\xA9"}, {"\\u20AC", "\xE2\x82\xAC"}, {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"\\u0000", std::string(1, '\0')}};
  for (const auto& [escaped, decoded] : escapes) {
    for (size_t at = 0; at <= 34; ++at) {
      const std::string plain(at, 'x'), after(34 - at, 'y');
      ASSERT_EQ(parse("[\"" + plain + escaped + after + "\"]").asArray()[0].asString(), plain + decoded + after)
          << escaped << at;
    }
  }
  for (const char* bad : {R"(["\ud83d"])", R"(["abcdefghijklmnopqrstu\ude00"])", R"(["abcdefghijklmnopq\x"])",
                          R"(["abcdefghijklmnopqrstuvw\u12"])"}) {
    EXPECT_FALSE(Reader().parse(bad).has_value()) << bad;
  }
}

TEST(JsonWriter, SortsKeysByCodePoint) {
  Value v = parse(R"({"é":1,"Z":2,"a":3,"_":4,"aa":5,"":6})");
  EXPECT_EQ(toString(v, {.sortKeys = true}), R"({"":6,"Z":2,"_":4,"a":3,"aa":5,"é":1})");
}

// Keys that share long prefixes, hold NUL and bytes above 0x7F, or are
// prefixes of each other come out in the same order as a sort of the key
// strings themselves.
TEST(JsonWriter, SortedKeysFollowByteOrderWhateverTheirPrefixes) {
  std::mt19937 random(7);
  const std::string alphabet("a\0\x7f\xc3\xa9z", 6);
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) {
    std::string key = (i % 3 == 0) ? std::string("prefix--") : std::string();
    const size_t length = random() % 11;
    for (size_t k = 0; k < length; ++k) key += alphabet[random() % alphabet.size()];
    keys.push_back(key);
  }
  Object members;
  std::vector<std::string> unique;
  for (const std::string& key : keys) {
    if (std::find(unique.begin(), unique.end(), key) != unique.end()) continue;
    unique.push_back(key);
    members.push_back({key, Value::number(int64_t{1})});
  }
  std::vector<std::string> expected = unique;
  std::sort(expected.begin(), expected.end());
  Object ordered;
  for (const std::string& key : expected) ordered.push_back({key, Value::number(int64_t{1})});
  EXPECT_EQ(toString(Value::object(members), {.sortKeys = true}), toString(Value::object(ordered)));
}

TEST(JsonWriter, NumbersReadBackExactly) {
  for (double d : {0.0, 1.0, -2.5, 819283746.123456789, 1e-300, 123456789012345.678, 5e-324}) {
    Value v = Value::number(d);
    EXPECT_EQ(parse(v.numberText()).asDouble(), d) << v.numberText();
  }
  EXPECT_THROW(Value::number(std::numeric_limits<double>::infinity()), std::exception);
}

}  // namespace
}  // namespace tavix::json
