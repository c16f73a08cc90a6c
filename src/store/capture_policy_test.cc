/*
 * Checks the capture records and names against their expected bytes and values. The policy tests
 * go through HookCaptureStore in a temporary folder, so they also cover how setEnabled keeps or
 * replaces the generation. The connection and ask record tests call fromJSON and toJSON directly,
 * with one table of texts that must fail. The last test pins the exact hook event names and
 * capture tool names, both ways.
 */
#include "store/capture_policy.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/errors.h"
#include "json/json.h"
#include "store/asking.h"
#include "store/hook_capture_store.h"
#include "store/hook_event_name.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// The third argument of setEnabled keeps the existing generation when true and makes a new one
// when false, as the expectations below show.
TEST(CapturePolicyRecord, SwitchingCaptureMakesOrKeepsTheGeneration) {
  TempDir dir;
  HookCaptureStore store(dir.path());
  EXPECT_FALSE(store.policy());

  store.setEnabled(true, 100.5, false);
  CapturePolicy first = *store.policy();
  EXPECT_TRUE(first.enabled);
  // A random UUID is version 4, so its third group starts with "4"; only lower-case hex digits are
  // accepted.
  EXPECT_TRUE(std::regex_match(first.generation, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_EQ(first.enabledAt, 100.5);
  EXPECT_EQ(first.switchedOnAt, 100.5);
  // The file holds exactly the encoding, with nothing added around it.
  EXPECT_EQ(readFile(dir / "policy.json"), first.toJSON());

  // Off and on again keeps the generation and its start, and notes when
  // capture was switched on; switching on what is on changes nothing.
  store.setEnabled(false, 200, true);
  // Switching off leaves switchedOnAt at 100.5, so the last switch-on time is unchanged.
  EXPECT_EQ(store.policy()->lastSwitchedOn(), 100.5);
  store.setEnabled(true, 300, true);
  // Switching on a policy that is already on does not move switchedOnAt from 300 to 350.
  store.setEnabled(true, 350, true);
  CapturePolicy kept = *store.policy();
  EXPECT_EQ(kept.generation, first.generation);
  EXPECT_EQ(kept.enabledAt, 100.5);
  EXPECT_EQ(kept.switchedOnAt, 300);

  // A new generation restarts enabledAt at the new time, 400.
  store.setEnabled(true, 400, false);
  EXPECT_NE(store.policy()->generation, first.generation);
  EXPECT_EQ(store.policy()->enabledAt, 400);

  // Keeping the generation of no policy makes one.
  TempDir other;
  HookCaptureStore fresh(other.path());
  // With no policy to keep, one is made switched off: enabledAt 7, and no switchedOnAt because
  // make sets it only when enabled.
  fresh.setEnabled(false, 7, true);
  EXPECT_FALSE(fresh.policy()->enabled);
  EXPECT_EQ(fresh.policy()->enabledAt, 7);
  EXPECT_FALSE(fresh.policy()->switchedOnAt);

  // A policy written without the time capture was switched on (by an older
  // program) reads as switched on when its generation began, and is still
  // switched off and on as before.
  writeFile(other / "policy.json", R"({"enabled":false,"generation":"g","enabledAt":5})");
  EXPECT_EQ(fresh.policy()->lastSwitchedOn(), 5);
  fresh.setEnabled(true, 9, true);
  EXPECT_EQ(readFile(other / "policy.json"), R"({"enabled":true,"generation":"g","enabledAt":5,"switchedOnAt":9})");
}

// The record lacks the required enabledAt. Keeping the generation has to read it and so fails,
// while a new generation never reads it and overwrites it.
TEST(CapturePolicyRecord, AnUnreadablePolicyIsNotRepairedWhenKeepingTheGeneration) {
  TempDir dir;
  HookCaptureStore store(dir.path());
  // Makes the folder so the broken record can be written into it.
  store.prepare();
  writeFile(dir / "policy.json", R"({"enabled":true,"generation":"g"})");
  EXPECT_THROW(store.policy(), JsonError);
  EXPECT_THROW(store.setEnabled(true, 1, true), JsonError);
  store.setEnabled(true, 1, false);  // a new generation overwrites it
  EXPECT_TRUE(store.policy()->enabled);
}

// One record must decode: an unknown key and a negative exponent are fine. The others must not: a
// number for a bool, null for a required string, a string for a time, a missing enabledAt, and an
// array instead of an object.
TEST(CapturePolicyRecord, DecodingChecksRequiredKeysAndTypesExactly) {
  struct Case {
    const char* text;
    bool readable;
  };
  const Case cases[] = {
      {R"({"enabled":false,"generation":"any text","enabledAt":-1.5e3,"extra":[1]})", true},
      {R"({"enabled":1,"generation":"g","enabledAt":0})", false},
      {R"({"enabled":true,"generation":null,"enabledAt":0})", false},
      {R"({"enabled":true,"generation":"g","enabledAt":"0"})", false},
      {R"({"enabled":true,"generation":"g"})", false},
      {R"([true,"g",0])", false},
  };
  for (const Case& c : cases) {
    if (c.readable) {
      EXPECT_NO_THROW(CapturePolicy::fromJSON(c.text)) << c.text;
    } else {
      EXPECT_THROW(CapturePolicy::fromJSON(c.text), JsonError) << c.text;
    }
  }
}

// Null optionals read as absent and the unknown "other" is ignored; on writing, only the present
// optionals appear.
TEST(CaptureConnectionRecord, OptionalKeysAreAbsentWhenMissingOrNullAndLeftOutWhenWritten) {
  CaptureConnection connection = CaptureConnection::fromJSON(
      R"({"connectedAt":5.25,"lastEventAt":null,"lastEvent":null,"pluginVersion":"1.0","other":1})");
  EXPECT_EQ(connection.connectedAt, 5.25);
  EXPECT_FALSE(connection.lastEventAt);
  EXPECT_FALSE(connection.lastEvent);
  EXPECT_EQ(connection.pluginVersion, "1.0");
  EXPECT_EQ(connection.toJSON(), R"({"connectedAt":5.25,"pluginVersion":"1.0"})");

  // A missing connectedAt and an optional of the wrong type each fail.
  for (const char* text : {R"({"lastEvent":"Stop"})", R"({"connectedAt":1,"lastEvent":3})",
                           R"({"connectedAt":1,"lastEventAt":"x"})", R"({"connectedAt":1,"pluginVersion":false})"}) {
    EXPECT_THROW(CaptureConnection::fromJSON(text), JsonError) << text;
  }
}

// 9 and 10 compare by value; "1.2" orders before "1.2.1"; equal versions are not older.
TEST(CaptureConnectionRecord, PluginIsOlderComparesVersionsNumerically) {
  struct Case {
    std::optional<std::string> stored;
    const char* than;
    bool older;
  };
  const Case cases[] = {
      {"1.9.2", "1.10.0", true}, {"1.10.0", "1.9.2", false}, {"1.2.0", "1.2.0", false},
      {"1.2", "1.2.1", true},    {std::nullopt, "9", false}, {std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    CaptureConnection connection = CaptureConnection::startingAt(0);
    connection.pluginVersion = c.stored;
    EXPECT_EQ(connection.pluginIsOlder(c.than), c.older) << c.stored.value_or("(none)") << " vs " << c.than;
  }
}

// A null bridge and a missing request are both absent, and "unknown" is ignored. Encoding drops
// them and keeps the rest in member order.
TEST(AskingRecord, DecodesAndEncodesItsFields) {
  Asking asking = Asking::fromJSON(
      R"({"generation":"g","promptKey":"p1","bridge":null,"asked":true,"stopped":false,"answered":false,)"
      R"("laterTurns":["p2","p3"],"repeated":true,"unknown":{}})");
  EXPECT_EQ(asking.generation, "g");
  EXPECT_EQ(asking.promptKey, "p1");
  EXPECT_FALSE(asking.bridge);
  EXPECT_FALSE(asking.request);
  EXPECT_TRUE(asking.asked);
  EXPECT_EQ(asking.laterTurns, (std::vector<std::string>{"p2", "p3"}));
  EXPECT_EQ(asking.repeated, true);
  EXPECT_EQ(asking.toJSON(),
            R"({"generation":"g","promptKey":"p1","asked":true,"stopped":false,"answered":false,)"
            R"("laterTurns":["p2","p3"],"repeated":true})");
  // The round trip compares whole records; a request compares by its text, owned or viewed.
  EXPECT_EQ(Asking::fromJSON(asking.toJSON()), asking);

  // Each fails: missing required keys, asked given as 1, a non-string in laterTurns, repeated as a
  // string, and request as a number.
  for (const char* text : {"{}", R"({"generation":"g","asked":true,"stopped":false})",
                           R"({"generation":"g","asked":1,"stopped":false,"answered":false})",
                           R"({"generation":"g","asked":true,"stopped":false,"answered":false,"laterTurns":[1]})",
                           R"({"generation":"g","asked":true,"stopped":false,"answered":false,"repeated":"yes"})",
                           R"({"generation":"g","asked":true,"stopped":false,"answered":false,"request":2})"}) {
    EXPECT_THROW(Asking::fromJSON(text), JsonError) << text;
  }
}

// Only the exact six spellings map, and each maps back to its own text through rawValue; case
// changes, spaces, empty and similar names do not.
TEST(HookEventNames, OnlyTheSixExactNames) {
  const char* names[] = {"UserPromptSubmit", "PostToolUse", "PostToolBatch", "MessageDisplay", "Stop", "StopFailure"};
  for (const char* name : names) {
    ASSERT_TRUE(hookEventNameFromRaw(name)) << name;
    EXPECT_EQ(rawValue(*hookEventNameFromRaw(name)), name);
  }
  EXPECT_EQ(hookEventNameFromRaw("PostToolUse"), HookEventName::tool);
  for (const char* other : {"stop", " Stop", "Stop ", "", "SubagentStop"}) EXPECT_FALSE(hookEventNameFromRaw(other)) << other;

  // Each tool's name maps to the tool and back; near misses and "tools/call" map to nothing.
  const std::pair<CaptureTool, const char*> tools[] = {
      {CaptureTool::event, "capture_event"},
      {CaptureTool::review, "submit_review"},
      {CaptureTool::firstMessage, "capture_first_message"},
  };
  for (const auto& [tool, name] : tools) {
    EXPECT_EQ(toolName(tool), name);
    EXPECT_EQ(captureToolFromName(name), tool) << name;
  }
  for (const char* other : {"Capture_event", "capture_event ", "", "tools/call"}) EXPECT_FALSE(captureToolFromName(other)) << other;
}

}  // namespace
}  // namespace tavix
