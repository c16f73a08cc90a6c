#include "platform/json.h"

#include "platform/json_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace tavix::json {
namespace {

TEST(JsonReader, AcceptsStandardJsonAndRejectsEverythingElse) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {R"({"a":1})", true},
      {" \t\r\n{\"a\" : [1, 2.5e-3, -0, true, false, null, \"x\"]} \r\n", true},
      {"[]", true},
      {"\"text\"", true},
      {"12", true},
      {"-0.0E+1", true},
      {"true", true},
      {"null", true},
      {"", false},
      {" ", false},
      {"{", false},
      {"{\"a\":1", false},
      {"{\"a\":1}}", false},
      {"{\"a\":1} x", false},
      {"{} {}", false},
      {"[1 2]", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{'a':1}", false},
      {"{a:1}", false},
      {"[01]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"[+1]", false},
      {"[1e]", false},
      {"[NaN]", false},
      {"[Infinity]", false},
      {"[tru]", false},
      {"[truex]", false},
      {"[nul]", false},
      {"[\"a\\x\"]", false},
      {"[\"a\\u12\"]", false},
      {std::string("[\"a\tb\"]"), false},  // unescaped control character
      {std::string("[\"a\nb\"]"), false},
      {std::string("[\"\xC3\"]"), false},        // truncated UTF-8
      {std::string("[\"\xFF\"]"), false},        // never valid in UTF-8
      {std::string("[\"\xED\xA0\x80\"]"), false},  // encoded surrogate
      {std::string("[\"\xC0\xAF\"]"), false},      // overlong
      {"\r", false},
      {"false*", false},
      {R"(["a":[0,1]"c"}])", false},
      {R"({"a":"x":1})", false},
      {" false ", true},
      {"nullx", false},
      {"{\"a\":1}\x01", false},
      // Short texts that open many containers (more entries than bytes
      // of closed values would allow) before they fail.
      {"[[[[[[[[[[[[", false},
      {"{\"a\":[{\"b\":[[[[[[[[", false},
      {"[[[[[[[[[[1 ", false},
  };
  Reader reader;
  for (const Case& c : cases) {
    EXPECT_EQ(reader.parse(c.text).has_value(), c.valid) << "text: " << c.text;
  }
}

TEST(JsonReader, KeepsNumberTextAndStringBytes) {
  Value v = parse(R"({"id":1.50E+3,"big":123456789012345678901234567890,"s":"\u00e9\/\"\\\n\u0000x","neg":-0})");
  EXPECT_EQ(v.find("id")->numberText(), "1.50E+3");
  EXPECT_EQ(v.find("big")->numberText(), "123456789012345678901234567890");
  EXPECT_EQ(v.find("neg")->numberText(), "-0");
  EXPECT_EQ(v.find("s")->asString(), std::string("\xC3\xA9/\"\\\n\0x", 8));
  EXPECT_EQ(v.find("id")->asDouble(), 1500.0);
}

TEST(JsonReader, DuplicateKeyKeepsFirstPlaceAndLastValue) {
  Value small = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_EQ(small.asObject().size(), 2u);
  EXPECT_EQ(small.asObject()[0].key, "a");
  EXPECT_EQ(small.asObject()[0].value.numberText(), "3");
  // Large objects take the indexed path.
  std::string text = "{";
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k5\":\"last\",\"k99\":true}";
  Value large = parse(text);
  ASSERT_EQ(large.asObject().size(), 100u);
  EXPECT_EQ(large.asObject()[5].value.asString(), "last");
  EXPECT_TRUE(large.asObject()[99].value.asBool());
}

// Reads `text` (one object) and checks that it reads like `model` (each
// key once, in the place it first had, with its last value text) whichever
// way it is read first: a sorted write, size, members, lookup, a write, a
// copy; each first on a document of its own, then after all the others.
void expectReadsLike(const std::string& text, const std::vector<std::pair<std::string, std::string>>& model) {
  SCOPED_TRACE(text.substr(0, 200));
  std::string expected = "{";
  Object expectedMembers;
  for (size_t i = 0; i < model.size(); ++i) {
    expected += (i ? ",\"" : "\"") + model[i].first + "\":" + model[i].second;
    expectedMembers.push_back(json::Member{model[i].first, parse(model[i].second)});
  }
  expected += "}";
  const std::string expectedSorted =
      toString(Value::object(std::move(expectedMembers)), {.sortKeys = true, .escapeSlash = true});
  // Each way of reading the object, first on a document of its own and
  // then after all the others.
  const std::vector<std::function<void(Node)>> reads = {
      [&](Node root) { EXPECT_EQ(toString(root, {.sortKeys = true, .escapeSlash = true}), expectedSorted); },
      [&](Node root) { EXPECT_EQ(root.size(), model.size()); },
      [&](Node root) {
        size_t i = 0;
        for (const Node::Member& member : root.members()) {
          ASSERT_LT(i, model.size());
          EXPECT_EQ(member.key, model[i].first);
          EXPECT_EQ(toString(member.value), model[i].second);
          ++i;
        }
        EXPECT_EQ(i, model.size());
      },
      [&](Node root) {
        for (const auto& [key, value] : model) {
          ASSERT_TRUE(root.find(key).has_value()) << key;
          EXPECT_EQ(toString(*root.find(key)), value);
        }
        EXPECT_FALSE(root.find("absent").has_value());
      },
      [&](Node root) { EXPECT_EQ(toString(root), expected); },
      [&](Node root) { EXPECT_EQ(toString(root.toValue()), expected); },
  };
  for (size_t first = 0; first < reads.size(); ++first) {
    SCOPED_TRACE("read first: " + std::to_string(first));
    Reader reader;
    Document document;
    ASSERT_TRUE(reader.read(text, document));
    reads[first](document.root());
    for (const auto& read : reads) read(document.root());
  }
}

// Objects of every size around the point where duplicates stop being found
// key by key, with keys repeated at random (some of them escaped, some
// nested objects of their own): the document reads like a model of the rule
// (first place, last value), member by member, by lookup, and when written.
TEST(JsonDocument, DuplicateKeysReadAsOneMemberInObjectsOfEverySize) {
  std::mt19937 random(7);
  for (size_t members : {1, 2, 15, 16, 17, 18, 40, 3000}) {
    for (size_t pool : {size_t{1}, size_t{3}, members / 2 + 1, members * 2}) {
      std::string text = "{";
      std::vector<std::pair<std::string, std::string>> model;  // key, value text
      for (size_t i = 0; i < members; ++i) {
        const std::string key = "k" + std::to_string(random() % pool);
        // Half the time the key is written with an escape ("\u006b" is "k").
        const std::string written = random() % 2 ? key : "\\u006b" + key.substr(1);
        std::string value = std::to_string(i);
        if (random() % 7 == 0) value = "{\"" + key + "\":" + value + ",\"x\":[" + value + "]}";
        if (i) text += ',';
        text += "\"" + written + "\":" + value;
        auto it = std::find_if(model.begin(), model.end(), [&](const auto& m) { return m.first == key; });
        if (it == model.end()) {
          model.emplace_back(key, value);
        } else {
          it->second = value;
        }
      }
      text += "}";
      expectReadsLike(text, model);
    }
  }
  // Keys that differ but share a hash (pairs found for the reader's key
  // hash, which is not ours to know here: with another hash, these are
  // merely repeated keys), each written three times among others.
  const std::string colliding[] = {"key353564", "key96190", "key261424", "key34792", "key42069", "key72270"};
  std::string mixed = "{";
  std::vector<std::pair<std::string, std::string>> mixedModel;
  for (int i = 0, next = 0; i < 60; ++i) {
    const std::string key = i % 3 ? colliding[next++ * 5 % 6] : "f" + std::to_string(i);
    mixed += (i ? ",\"" : "\"") + key + "\":" + std::to_string(i);
    auto it = std::find_if(mixedModel.begin(), mixedModel.end(), [&](const auto& m) { return m.first == key; });
    if (it == mixedModel.end()) {
      mixedModel.emplace_back(key, std::to_string(i));
    } else {
      it->second = std::to_string(i);
    }
  }
  expectReadsLike(mixed + "}", mixedModel);
  // So many members that almost all must be duplicates: a sorted write
  // finds them before it orders the rest.
  std::string dense = "{";
  std::vector<std::pair<std::string, std::string>> denseModel = {{"b", ""}, {"a", ""}};
  for (int i = 0; i < 5000; ++i) {
    dense += (i ? ",\"" : "\"") + denseModel[i % 3 ? 1 : 0].first + "\":" + std::to_string(i % 10);
    denseModel[i % 3 ? 1 : 0].second = std::to_string(i % 10);
  }
  expectReadsLike(dense + "}", denseModel);
}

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
    std::sort(ordered.asObject().begin(), ordered.asObject().end(),
              [](const Member& x, const Member& y) { return x.key < y.key; });
    for (bool slash : {false, true}) {
      const std::string expected = toString(ordered, {.escapeSlash = slash});
      EXPECT_EQ(toString(document.root(), {.sortKeys = true, .escapeSlash = slash}), expected) << text.substr(0, 100);
      EXPECT_EQ(toString(document.root().toValue(), {.sortKeys = true, .escapeSlash = slash}), expected)
          << text.substr(0, 100);
    }
  }
}

TEST(JsonDocument, NodesReadEveryKindWhereItStands) {
  const std::string text =
      R"( {"s":"plain","e":"a\/b\u00e9","n":-1.5e+3,"t":true,"f":false,"z":null,"a":[1,[],{}],"o":{"k":"v"}} )";
  Reader reader;
  Document document;
  ASSERT_TRUE(reader.read(text, document));
  const Node root = document.root();
  EXPECT_EQ(root.findString("s"), std::optional<std::string_view>("plain"));
  EXPECT_EQ(root.findString("e"), std::optional<std::string_view>("a/b\xC3\xA9"));
  EXPECT_EQ(root.find("n")->numberText(), "-1.5e+3");
  EXPECT_EQ(root.find("n")->asDouble(), -1500.0);
  EXPECT_TRUE(root.find("t")->asBool());
  EXPECT_TRUE(root.find("f")->isBool());
  EXPECT_FALSE(root.find("f")->asBool());
  EXPECT_TRUE(root.find("z")->isNull());
  EXPECT_EQ(root.find("a")->size(), 3u);
  EXPECT_FALSE(root.findString("n").has_value());
  EXPECT_FALSE(root.find("a")->find("s").has_value());
  EXPECT_EQ(toString(*root.find("a")), "[1,[],{}]");
  EXPECT_EQ(toString(*root.find("e"), {.escapeSlash = true}), "\"a\\/b\xC3\xA9\"");
  EXPECT_EQ(toString(root, {.sortKeys = true}),
            R"({"a":[1,[],{}],"e":"a/bé","f":false,"n":-1.5e+3,"o":{"k":"v"},"s":"plain","t":true,"z":null})");
  // A document made from a value reads as that value.
  const Document copy = Document::from(root.toValue());
  EXPECT_EQ(toString(copy.root()), toString(root));
}

TEST(JsonReader, DeepNestingIsRejectedNotFatal) {
  std::string deep(100000, '[');
  EXPECT_FALSE(Reader().parse(deep + std::string(100000, ']')).has_value());
  std::string ok(500, '[');
  EXPECT_TRUE(Reader().parse(ok + std::string(500, ']')).has_value());
}

TEST(JsonWriter, EscapesAsConfigured) {
  Value v = parse(R"({"b":"a/b","a":["\u0001\u001f\u007f\b\f\n\r\t","é😀\u2028"],"c":{"z":null,"y":false}})");
  EXPECT_EQ(toString(v), "{\"b\":\"a/b\",\"a\":[\"\\u0001\\u001f\x7f\\b\\f\\n\\r\\t\",\"é😀\xE2\x80\xA8\"],"
                         "\"c\":{\"z\":null,\"y\":false}}");
  EXPECT_EQ(toString(v, {.sortKeys = true, .escapeSlash = true}),
            "{\"a\":[\"\\u0001\\u001f\x7f\\b\\f\\n\\r\\t\",\"é😀\xE2\x80\xA8\"],\"b\":\"a\\/b\","
            "\"c\":{\"y\":false,\"z\":null}}");
}

// The escape of every text, a byte at a time, as JSON defines it.
std::string referenceEscape(std::string_view text, bool escapeSlash) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '/': out += escapeSlash ? "\\/" : "/"; break;
      default:
        if (c < 0x20) {
          char u[7];
          std::snprintf(u, sizeof u, "\\u%04x", c);
          out += u;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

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

// Number texts read as the nearest double, with every standard library:
// halfway cases round to even, past the largest finite value is infinity,
// below the smallest subnormal is zero (keeping the sign).
TEST(JsonValue, NumberTextReadsAsTheNearestDouble) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* text;
    double expected;
  } cases[] = {
      {"0.1", 0.1},
      {"0.30000000000000004", 0.30000000000000004},
      {"9007199254740993", 9007199254740992.0},      // halfway: to even
      {"9007199254740995", 9007199254740996.0},      // halfway: to even
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"1.7976931348623159e308", inf},                // rounds past the largest
      {"1e400", inf},
      {"-1e400", -inf},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},  // largest subnormal
      {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
      {"2.4703282292062328e-324", std::numeric_limits<double>::denorm_min()},  // just above half
      {"2.4703282292062327e-324", 0.0},                // just below half
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"-0", -0.0},
      {"1E+2", 100.0},
  };
  for (const auto& c : cases) {
    const std::optional<double> d = parse(c.text).asDouble();
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(*d, c.expected) << c.text;
    EXPECT_EQ(std::signbit(*d), std::signbit(c.expected)) << c.text;
  }
  EXPECT_FALSE(Value::string("1").asDouble().has_value());
}

TEST(JsonValue, SetReplacesInPlaceAndEraseRemoves) {
  Value v = parse(R"({"a":1,"b":2})");
  v.set("a", Value::string("x"));
  v.set("c", Value::boolean(true));
  EXPECT_EQ(toString(v), R"({"a":"x","b":2,"c":true})");
  EXPECT_TRUE(v.erase("b"));
  EXPECT_FALSE(v.erase("b"));
  EXPECT_EQ(toString(v), R"({"a":"x","c":true})");
}

}  // namespace
}  // namespace tavix::json
