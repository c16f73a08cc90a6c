// The records are written straight from their structs: byte for byte what
// the JSON writer gives for the same members, in one string reserved once
// (exactly at the record's length when it holds no point in time).

#include "store/record_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "json/json.h"
#include "json_escape.h"
#include "store/asking.h"
#include "store/capture_policy.h"

namespace tavix {
namespace {

// Texts that need every kind of escape, and some that need none.
std::vector<std::string> texts() {
  std::vector<std::string> all = {"", "g", "a/b", "quote \" and \\ back", "tab\tline\nfeed\rcr\bbs\ffeed",
                                  "\x7f del", "\xc3\xa9t\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", std::string(40, 'x')};
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  all.push_back(controls + "end");
  // Escapes at every place in an eight-byte word, and after long runs.
  for (size_t at = 0; at < 17; ++at) {
    for (const char c : {'"', '\\', '\x1f', '\n', '\x7f'}) all.push_back(std::string(at, 'a') + c + std::string(at % 9, 'b'));
  }
  all.push_back(std::string(1000, 'x') + "\"" + std::string(999, 'y') + "\xc3\xa9\\");
  return all;
}

json::Value number(double d) { return json::Value::number(d); }

// A time's text is the shortest that reads back, whatever texts came before
// it (the last ones are kept): a cycle of three, and zero beside minus zero.
TEST(RecordBytes, TimeTextsDoNotDependOnTheTimesBefore) {
  const double cycle[] = {819'123'456.789, 0.0, -0.0, 819'123'456.789, 1e21, -0.0, 0.0, 100.5, 1e21, 819'123'456.789};
  for (int round = 0; round < 3; ++round) {
    for (const double time : cycle) {
      char buffer[32];
      EXPECT_EQ(std::string(record_json::timeText(time, buffer)), json::toString(number(time))) << time;
    }
  }
}

// A string literal as JSON defines it, "/" as it is.
std::string literal(std::string_view text) { return "\"" + testing::referenceEscape(text, false) + "\""; }

TEST(RecordBytes, StringsAreTheirJsonLiterals) {
  EXPECT_EQ(literal("a\"/\x01\xc3\xa9"), "\"a\\\"/\\u0001\xc3\xa9\"");
  for (const std::string& text : texts()) {
    const std::string expected = literal(text);
    std::string written;
    record_json::appendString(text, written);
    EXPECT_EQ(written, expected) << expected;
    EXPECT_EQ(record_json::stringSize(text), expected.size()) << expected;
    std::string put(expected.size(), '\0');
    EXPECT_EQ(record_json::putString(text, put.data()), put.data() + put.size()) << expected;
    EXPECT_EQ(put, expected);
  }
}

TEST(RecordBytes, RecordsAreWhatTheWriterGivesInAStringOfTheirLength) {
  const double times[] = {0, 100.5, 1e21, 1e-7, 8.125e8, 819'123'456.789, -3};
  // Each check also reads the record back from its bytes.
  auto check = [](const auto& record, const json::Value& members) {
    const std::string written = record.toJSON();
    EXPECT_EQ(written, json::toString(members, {.sortKeys = false, .escapeSlash = false}));
    // Reserved once for exactly its length: a standard library may round
    // the block up to its allocation granule (16 bytes in libc++), while a
    // string grown from its inner buffer takes at least twice that.
    if (written.size() > 30 && written.find("At\"") == std::string::npos) {
      EXPECT_LT(written.capacity(), written.size() + 16) << written;
    }
    EXPECT_EQ(std::decay_t<decltype(record)>::fromJSON(written), record) << written;
  };
  for (const std::string& text : texts()) {
    for (const double time : times) {
      const CapturePolicy policy{true, text, time, std::nullopt};
      check(policy, json::Value::object({{"enabled", json::Value::boolean(true)},
                                         {"generation", json::Value::string(text)},
                                         {"enabledAt", number(time)}}));

      CaptureConnection connection = CaptureConnection::startingAt(time);
      check(connection, json::Value::object({{"connectedAt", number(time)}}));
      connection.lastEventAt = time + 1;
      connection.lastEvent = text;
      connection.pluginVersion = text + "1";
      check(connection, json::Value::object({{"connectedAt", number(time)},
                                             {"lastEventAt", number(time + 1)},
                                             {"lastEvent", json::Value::string(text)},
                                             {"pluginVersion", json::Value::string(text + "1")}}));
    }

    Asking asking;
    asking.generation = text;
    asking.asked = true;
    check(asking, json::Value::object({{"generation", json::Value::string(text)},
                                       {"asked", json::Value::boolean(true)},
                                       {"stopped", json::Value::boolean(false)},
                                       {"answered", json::Value::boolean(false)}}));
    asking.promptKey = "p/" + text;
    asking.bridge = text;
    asking.request = text + text;
    asking.stopped = true;
    asking.laterTurns = std::vector<std::string>{};
    check(asking, json::Value::object({{"generation", json::Value::string(text)},
                                       {"promptKey", json::Value::string("p/" + text)},
                                       {"bridge", json::Value::string(text)},
                                       {"request", json::Value::string(text + text)},
                                       {"asked", json::Value::boolean(true)},
                                       {"stopped", json::Value::boolean(true)},
                                       {"answered", json::Value::boolean(false)},
                                       {"laterTurns", json::Value::array()}}));
    asking.laterTurns = std::vector<std::string>{text, "p2", text};
    asking.repeated = false;
    check(asking, json::Value::object({{"generation", json::Value::string(text)},
                                       {"promptKey", json::Value::string("p/" + text)},
                                       {"bridge", json::Value::string(text)},
                                       {"request", json::Value::string(text + text)},
                                       {"asked", json::Value::boolean(true)},
                                       {"stopped", json::Value::boolean(true)},
                                       {"answered", json::Value::boolean(false)},
                                       {"laterTurns", json::Value::array({json::Value::string(text),
                                                                         json::Value::string("p2"),
                                                                         json::Value::string(text)})},
                                       {"repeated", json::Value::boolean(false)}}));
  }
}

// Reading takes a record's members from its bytes as they were read through
// a JSON value: the last of duplicate keys counts, numbers are read as the
// nearest double, and a number too large for a double is no point in time.
TEST(RecordBytes, ReadingTakesTheLastDuplicateAndRefusesTimesWithoutAValue) {
  const CapturePolicy policy =
      CapturePolicy::fromJSON(R"({"enabled":false,"generation":"a","enabledAt":1,"enabled":true,"enabledAt":2.5e0})");
  EXPECT_EQ(policy, (CapturePolicy{true, "a", 2.5, std::nullopt}));
  EXPECT_EQ(CaptureConnection::fromJSON(R"({"connectedAt":1e-400})").connectedAt, 0);
  EXPECT_EQ(CaptureConnection::fromJSON(R"({"connectedAt":)" + std::string(80, '1') + "}").connectedAt, 1.1111111111111111e79);
  for (const char* text : {R"({"connectedAt":1e400})", R"({"connectedAt":-1e999})", "", " ", "[1]", R"({"connectedAt":1}x)"}) {
    EXPECT_THROW(CaptureConnection::fromJSON(text), JsonError) << text;
  }
}

// The quick reading of a record in its plain form gives what the JSON reader
// gives: the same record, or the same error. (A leading space makes the text
// one the quick reading leaves to the reader.)
TEST(RecordBytes, TheQuickReadingAgreesWithTheReader) {
  const std::string policies[] = {
      R"({"enabled":true,"generation":"00000000-0000-4000-8000-000000000000","enabledAt":0})",
      R"({"enabled":false,"generation":"","enabledAt":-0.5e+3,"other":[],"more":null,"n":{"x":1}})",
      R"({"generation":"g","enabledAt":1E5,"enabled":true,"enabled":false})",
      R"({"enabled":"true","generation":"g","enabledAt":1})",
      R"({"enabled":true,"generation":null,"enabledAt":1})",
      R"({"enabled":true,"generation":["g"],"enabledAt":1})",
      R"({"enabled":true,"generation":"g","enabledAt":"1"})",
      R"({"enabled":true,"generation":"g","enabledAt":1e400})",
      R"({"enabled":true,"generation":"g"})",
      R"({"enabled":true,"generation":"g","enabledAt":01})",
      R"({"enabled":true,"generation":"g","enabledAt":1.})",
      R"({"enabled":true,"generation":"g","enabledAt":-})",
      R"({"enabled":tru,"generation":"g","enabledAt":1})",
      R"({"enabled":true,"generation":"g","enabledAt":1,})",
      R"({"enabled":true,"generation":"g","enabledAt":1}})",
      R"({"enabled":true "generation":"g","enabledAt":1})",
      R"({"enabled":true,"generation":"g\u0041","enabledAt":1})",
      "{\"enabled\":true,\"generation\":\"\xc3\xa9\x7f\",\"enabledAt\":1}",
      "{\"enabled\":true,\"generation\":\"\xc3\",\"enabledAt\":1}",
      "{\"enabled\":true,\"generation\":\"a\tb\",\"enabledAt\":1}",
      "{\"enabled\":true,\"generation\":\"del \x7f and a long run of plain text, then a \x01\",\"enabledAt\":1}",
      "{\"enabled\":true,\"generation\":\"a long run of plain text, then a back slash \\\\ \",\"enabledAt\":1}",
      "{\"enabled\":true,\"generation\":\"a long run of plain text, then \xc3\xa9\",\"enabledAt\":1}",
      "{\"enabled\":true,\"generation\":\"del \x7f only, in a run long enough\",\"enabledAt\":1}",
      "{}",
      "{",
      R"({"enabled":true,"generation":"g","enabledAt":1)",
      R"({"enabled":true,"generation":"g)",
  };
  const std::string connections[] = {
      R"({"connectedAt":819220481.0344657,"lastEventAt":819220481.1325403,"lastEvent":"PostToolUse"})",
      R"({"connectedAt":1,"lastEventAt":null,"lastEvent":null,"pluginVersion":"1.2.3"})",
      R"({"connectedAt":1,"lastEventAt":true})",
      R"({"connectedAt":1,"lastEvent":2})",
      R"({"connectedAt":-1.5e-3,"pluginVersion":[]})",
      R"({"connectedAt":null})",
      R"({"connectedAt":1e-400,"lastEventAt":-1e999})",
  };
  const std::string asks[] = {
      R"({"generation":"g","promptKey":"p-0","asked":true,"stopped":false,"answered":false})",
      R"({"generation":"g","promptKey":"p","bridge":"b","request":"r","asked":false,"stopped":true,"answered":true,"laterTurns":["a","","c"],"repeated":false})",
      R"({"generation":"g","asked":true,"stopped":false,"answered":false,"laterTurns":[]})",
      R"({"generation":"g","asked":true,"stopped":false,"answered":false,"laterTurns":null,"repeated":null})",
      R"({"generation":"g","asked":true,"stopped":false,"answered":false,"laterTurns":["a",1]})",
      R"({"generation":"g","asked":true,"stopped":false,"answered":false,"laterTurns":"a"})",
      R"({"generation":"g","asked":true,"stopped":false,"answered":false,"laterTurns":["a",]})",
      R"({"generation":"g","asked":true,"stopped":false,"answered":false,"laterTurns":["a"})",
      R"({"generation":"g","asked":true,"stopped":false,"answered":false,"repeated":"no"})",
      R"({"generation":"g","asked":true,"stopped":false})",
  };
  // The record, or the error's text.
  auto outcome = [](auto read) -> std::string {
    try {
      return read().toJSON();
    } catch (const JsonError& error) {
      return std::string("error: ") + error.what();
    }
  };
  auto compare = [&](const auto& texts, auto fromJSON) {
    for (const std::string& text : texts) {
      EXPECT_EQ(outcome([&] { return fromJSON(text); }), outcome([&] { return fromJSON(" " + text); })) << text;
    }
  };
  compare(policies, [](const std::string& t) { return CapturePolicy::fromJSON(t); });
  compare(connections, [](const std::string& t) { return CaptureConnection::fromJSON(t); });
  compare(asks, [](const std::string& t) { return Asking::fromJSON(t); });

  // What this program writes, in plain text, is read quickly.
  std::optional<record_json::FlatValue> values[9];
  for (const std::string& text : {policies[0], connections[0], asks[1]}) {
    EXPECT_TRUE(record_json::readFlat(text, std::array<std::string_view, 9>{"laterTurns"}, values)) << text;
  }
  EXPECT_FALSE(record_json::readFlat(" " + policies[0], std::array<std::string_view, 9>{}, values));
}

}  // namespace
}  // namespace tavix
