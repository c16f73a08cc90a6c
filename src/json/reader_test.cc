#include "json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// An object of more members than are ordered within the processor's cache
// (32,768) has its duplicates found among all of them: keys repeated far
// apart, and keys that share a hash, keep their first place and last value.
TEST(JsonDocument, DuplicateKeysOfAVeryLargeObjectKeepFirstPlaceAndLastValue) {
  std::mt19937 random(5);
  const std::string colliding[] = {"key353564", "key96190", "key261424", "key34792", "key42069", "key72270"};
  std::string text = "{";
  std::vector<std::pair<std::string, std::string>> model;
  std::unordered_map<std::string, size_t> place;
  for (int i = 0; i < 60000; ++i) {
    const std::string key = i % 10 == 0 ? colliding[random() % 6] : "k" + std::to_string(random() % 30000);
    text += (i ? ",\"" : "\"") + key + "\":" + std::to_string(i);
    const auto [it, added] = place.emplace(key, model.size());
    if (added) {
      model.emplace_back(key, std::to_string(i));
    } else {
      model[it->second].second = std::to_string(i);
    }
  }
  text += "}";
  std::string expected = "{";
  for (size_t i = 0; i < model.size(); ++i) expected += (i ? ",\"" : "\"") + model[i].first + "\":" + model[i].second;
  expected += "}";
  Reader reader;
  Document document;
  ASSERT_TRUE(reader.read(text, document));
  EXPECT_EQ(document.root().size(), model.size());
  EXPECT_EQ(toString(document.root()), expected);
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

// Escaped strings are decoded in one pass, sixteen bytes at a time up to each
// escape and a byte at a time within sixteen bytes of the text's end: runs of
// escapes, surrogate pairs and bad escapes at every position around the
// blocks, in a string inside a longer text and in a string that ends it.
TEST(JsonReader, DecodesEscapesAnywhereAndRefusesBadOnesAnywhere) {
  const std::pair<std::string, std::string> good[] = {
      {"\\\"\\n\\t", "\"\n\t"},
      {"\\u00e9\\u00E9\\n", "\xC3\xA9\xC3\xA9\n"},
      {"\\ud83d\\ude00\\uD83D\\uDE00", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
      {"\\u0041\\u07ff\\u0800\\uffff", "A\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
      {"\\b\\f\\r\\/\\\\", "\b\f\r/\\"},
  };
  const std::string bad[] = {"\\x", "\\u12", "\\u12g4", "\\ud800", "\\udc00", "\\ud800\\u0041", "\\ud800x",
                             "\\udbff\\ud800", "\\U0041", "\\\x01", std::string("\x1f"), "\\"};
  Reader reader;
  // The string a text holds, alone or as the first element of an array.
  const auto read = [&](const std::string& text) -> std::string {
    const std::optional<Value> value = reader.parse(text);
    if (!value) return "(not read)";
    return std::string(value->isArray() ? value->asArray()[0].asString() : value->asString());
  };
  for (size_t at = 0; at <= 40; ++at) {
    const std::string before(at, 'x'), after(40 - at, 'y');
    for (const auto& [escaped, decoded] : good) {
      const std::string inner = "\"" + before + escaped + after + "\"";
      EXPECT_EQ(read("[" + inner + std::string(20, ' ') + "]"), before + decoded + after) << escaped << " at " << at;
      EXPECT_EQ(read(inner), before + decoded + after) << escaped << " at " << at;
      // The same escapes where the text ends soon after them.
      EXPECT_EQ(read("\"" + before + escaped + "\""), before + decoded) << escaped << " at " << at;
    }
    for (const std::string& escaped : bad) {
      EXPECT_FALSE(reader.parse("[\"" + before + escaped + after + "\"" + std::string(20, ' ') + "]").has_value())
          << escaped << " at " << at;
      EXPECT_FALSE(reader.parse("\"" + before + escaped + "\"").has_value()) << escaped << " at " << at;
      EXPECT_FALSE(reader.parse("\"" + before + escaped).has_value()) << escaped << " at " << at;
    }
  }
}

// Escaped strings share one buffer that grows as they are decoded: a string
// whose escapes outgrow it keeps the strings before it, whether it comes
// first or after many others.
TEST(JsonDocument, EscapedStringsKeepTheirBytesAsTheBufferGrows) {
  std::string text = "[", many;
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    text += "\"s" + std::to_string(i) + "\\n\",";
    expected.push_back("s" + std::to_string(i) + "\n");
  }
  for (int i = 0; i < 5000; ++i) many += i % 3 ? "\\t" : "ab\\u00e9";
  std::string decoded;
  for (int i = 0; i < 5000; ++i) decoded += i % 3 ? "\t" : "ab\xC3\xA9";
  text += "\"" + many + "\",\"" + many + "\"]";
  expected.push_back(decoded);
  expected.push_back(decoded);
  Reader reader;
  Document document;
  for (const std::string& read : {text, "[\"" + many + "\"]", text}) {
    ASSERT_TRUE(reader.read(read, document));
    std::vector<std::string> got;
    for (Node n : document.root().elements()) got.emplace_back(n.asString());
    EXPECT_EQ(got, read == text ? expected : std::vector<std::string>{decoded});
  }
}

// A long text's tape starts with room for its first 65,536 entries and makes
// room for all the text can hold once they are used: whatever entry comes
// where that room runs out (a key, a duplicate key, the value after a key, a
// container's start or end, an escaped string, a member of a large object),
// the document reads whole, and the same document reads a short text and a
// long one again.
TEST(JsonDocument, ALongTextsTapeGrowsAtAnyEntry) {
  const std::string tail = R"([{"a":[1,{"b":"x\ny"}],"c":{},"d":{"e":1,"e":2}},)"
                           R"({"k01":1,"k02":2,"k03":3,"k04":4,"k05":5,"k06":6,"k07":7,"k08":8,"k09":9,"k10":10,)"
                           R"("k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k18":18,"k19":19}])";
  const std::string written = R"([{"a":[1,{"b":"x\ny"}],"c":{},"d":{"e":2}},)"
                              R"({"k01":1,"k02":2,"k03":3,"k04":4,"k05":5,"k06":6,"k07":7,"k08":8,"k09":9,"k10":10,)"
                              R"("k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"k18":18,"k19":19}])";
  std::string members = "{";
  for (int i = 0; i < 40000; ++i) members += (i ? ",\"m" : "\"m") + std::to_string(100000 + i) + "\":[]";
  members += "}";
  Reader reader;
  Document document;
  for (int before = 65475; before <= 65540; ++before) {
    std::string filler = "[";
    for (int i = 0; i < before - 1; ++i) filler += "0,";
    const std::string text = filler + tail + "]";  // the document points into it
    ASSERT_TRUE(reader.read(text, document)) << before;
    ASSERT_EQ(toString(document.root()), filler + written + "]") << before;
    ASSERT_TRUE(reader.read(tail, document));
    ASSERT_EQ(toString(document.root()), written);
  }
  ASSERT_TRUE(reader.read(members, document));
  EXPECT_EQ(toString(document.root()), members);
  EXPECT_EQ(document.root().size(), 40000u);
  EXPECT_TRUE(document.root().find("m139999").has_value());
}

// A document moved away from can be read into again: it makes its own tape
// and string buffer rather than writing through the ones it gave away.
TEST(JsonDocument, AMovedFromDocumentReadsAgain) {
  Reader reader;
  Document first;
  ASSERT_TRUE(reader.read(R"({"a":"x\ny","b":[1,2]})", first));
  Document second = std::move(first);
  const std::string text = R"({"c":"\u00e9","d":true})";
  ASSERT_TRUE(reader.read(text, first));
  EXPECT_EQ(toString(first.root()), "{\"c\":\"\xC3\xA9\",\"d\":true}");
  EXPECT_EQ(toString(second.root()), "{\"a\":\"x\\ny\",\"b\":[1,2]}");
}

TEST(JsonReader, DeepNestingIsRejectedNotFatal) {
  std::string deep(100000, '[');
  EXPECT_FALSE(Reader().parse(deep + std::string(100000, ']')).has_value());
  std::string ok(500, '[');
  EXPECT_TRUE(Reader().parse(ok + std::string(500, ']')).has_value());
}

}  // namespace
}  // namespace tavix::json
