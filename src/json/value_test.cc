#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace tavix::json {
namespace {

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

// A value and a node of the same text answer alike when asked for another
// kind than their own: false, empty or nothing, never a throw.
TEST(JsonValue, ValueAndNodeAnswerAlikeForAnotherKind) {
  Reader reader;
  for (const char* text : {"null", "true", "12.5", "\"text\"", "[1,2]", "{\"a\":1}"}) {
    const Value value = parse(text);
    Document document;
    ASSERT_TRUE(reader.read(text, document)) << text;
    const Node node = document.root();
    EXPECT_EQ(value.asBool(), node.asBool()) << text;
    EXPECT_EQ(value.numberText(), node.numberText()) << text;
    EXPECT_EQ(value.asDouble(), node.asDouble()) << text;
    EXPECT_EQ(value.asString(), node.asString()) << text;
    EXPECT_EQ(value.asArray().size(), node.isArray() ? node.size() : 0) << text;
    EXPECT_EQ(value.asObject().size(), node.isObject() ? node.size() : 0) << text;
    EXPECT_EQ(value.find("a") != nullptr, node.find("a").has_value()) << text;
  }
  EXPECT_FALSE(parse("1").asBool());
  EXPECT_EQ(parse("true").numberText(), "");
  EXPECT_EQ(parse("[\"x\"]").asString(), "");
  EXPECT_TRUE(parse("{\"a\":1}").asArray().empty());
  EXPECT_TRUE(parse("[1]").asObject().empty());
}

}  // namespace
}  // namespace tavix::json
