#include "platform/json.h"

#include <gtest/gtest.h>

#include <string>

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

TEST(JsonWriter, SortsKeysByCodePoint) {
  Value v = parse(R"({"é":1,"Z":2,"a":3,"_":4,"aa":5,"":6})");
  EXPECT_EQ(toString(v, {.sortKeys = true}), R"({"":6,"Z":2,"_":4,"a":3,"aa":5,"é":1})");
}

TEST(JsonWriter, NumbersReadBackExactly) {
  for (double d : {0.0, 1.0, -2.5, 819283746.123456789, 1e-300, 123456789012345.678, 5e-324}) {
    Value v = Value::number(d);
    EXPECT_EQ(parse(v.numberText()).asDouble(), d) << v.numberText();
  }
  EXPECT_THROW(Value::number(std::numeric_limits<double>::infinity()), std::exception);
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
