// Whole-program tests of "tavix-capturectl secrets": the likely secrets of
// captured conversations listed masked, whole with --show, as JSON lines with
// --json, and an exit status a script can act on.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "digest/capture_digest.h"
#include "json/json.h"
#include "temp_dir.h"

namespace tavix::testing {
namespace {

using namespace std::chrono_literals;

RunResult ctl(const std::string& root, const std::vector<std::string>& arguments) {
  ChildOptions options;
  options.argv = {TAVIX_CAPTURECTL_BIN};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.setEnv["TESSARY_CAPTURE_ROOT"] = root;
  options.setEnv["TZ"] = "UTC";
  options.setEnv["TAVIX_PAGER"] = "cat";
  return runProgram(options, "", 30s);
}

json::Value event(double at, const std::string& key, json::Value arguments) {
  arguments.mutableObject().push_back({"tavix_session_key", json::Value::string(key)});
  return json::Value::object({{"at", json::Value::number(at)},
                              {"generation", json::Value::string("00000000-0000-4000-8000-000000000000")},
                              {"tool", json::Value::string("capture_event")},
                              {"arguments", std::move(arguments)}});
}

void file(const std::string& root, const std::string& key, const std::vector<json::Value>& events) {
  std::string lines;
  for (const json::Value& e : events) lines += json::toString(e) + "\n";
  writeFile(root + "/events/" + CaptureDigest::string(key) + ".jsonl", lines);
}

const std::string kKeyId = "AKIAIOSFODNN7EXAMPLE";
const std::string kSecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
const std::string kGitHub = "ghp_a1B2c3D4e5F6g7H8i9J0kLmNoPqRsTuVwXyZ";

// A folder with a conversation whose tool output holds credentials, as
// "cat .env" shows them, and one that holds only look-alikes.
std::string folderWithSecrets(const TempDir& dir) {
  const std::string root = dir / "Capture";
  EXPECT_EQ(ctl(root, {"enable"}).status, 0);
  file(root, "leaky",
       {event(819200000, "leaky",
              json::Value::object({{"hook_event_name", json::Value::string("UserPromptSubmit")},
                                   {"prompt", json::Value::string("show me the settings")}})),
        event(819200001, "leaky",
              json::Value::object(
                  {{"hook_event_name", json::Value::string("PostToolUse")},
                   {"tool_name", json::Value::string("Bash")},
                   {"tool_input", json::Value::object({{"command", json::Value::string("cat .env")}})},
                   {"tool_response",
                    json::Value::object({{"stdout", json::Value::string("AWS_ACCESS_KEY_ID=" + kKeyId +
                                                                         "\nAWS_SECRET_ACCESS_KEY=" + kSecretKey +
                                                                         "\nGITHUB_TOKEN=" + kGitHub + "\n")}})}}))});
  file(root, "clean",
       {event(819200100, "clean",
              json::Value::object({{"hook_event_name", json::Value::string("UserPromptSubmit")},
                                   {"prompt", json::Value::string("what changed in 3f9a1c2e8b7d6f5a4c3b2a1f0e9d8c7b6a5f4e3d "
                                                                  "for 0b7c2f0e-8a5d-4c3b-9e1f-2a6d7c8b9e0f?")}}))});
  return root;
}

TEST(SecretsProgram, ListsSecretsMaskedAndSaysSoInItsStatus) {
  TempDir dir;
  const std::string root = folderWithSecrets(dir);

  RunResult listed = ctl(root, {"secrets"});
  EXPECT_EQ(listed.status, 1) << listed.err;
  EXPECT_EQ(listed.err, "");
  for (std::string_view rule : {"cloud access key id", "cloud secret access key", "GitHub token"}) {
    EXPECT_NE(listed.out.find(rule), std::string::npos) << rule << "\n" << listed.out;
  }
  EXPECT_NE(listed.out.find("AKIA\xE2\x80\xA6"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("ghp_\xE2\x80\xA6"), std::string::npos) << listed.out;
  for (const std::string& secret : {kKeyId, kSecretKey, kGitHub}) {
    EXPECT_EQ(listed.out.find(secret), std::string::npos) << "shown unmasked: " << secret;
  }
  EXPECT_NE(listed.out.find("PostToolUse"), std::string::npos);
  EXPECT_NE(listed.out.find("show me the settings"), std::string::npos) << "the conversation's heading";
  EXPECT_NE(listed.out.find("3 possible secrets in 1 conversation."), std::string::npos) << listed.out;

  RunResult shownWhole = ctl(root, {"secrets", "--show"});
  EXPECT_EQ(shownWhole.status, 1);
  for (const std::string& secret : {kKeyId, kSecretKey, kGitHub}) {
    EXPECT_NE(shownWhole.out.find(secret), std::string::npos) << secret;
  }

  // The conversation with look-alikes only: nothing found, exit 0.
  RunResult clean = ctl(root, {"secrets", "clean"});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.out, "No possible secrets in 1 conversation.\n");
}

TEST(SecretsProgram, JSONLinesStandAlone) {
  TempDir dir;
  const std::string root = folderWithSecrets(dir);
  for (bool show : {false, true}) {
    SCOPED_TRACE(show ? "--show" : "masked");
    std::vector<std::string> arguments = {"secrets", "--json"};
    if (show) arguments.push_back("--show");
    RunResult result = ctl(root, arguments);
    EXPECT_EQ(result.status, 1) << result.err;
    std::vector<std::string> rules, secrets;
    size_t start = 0;
    while (start < result.out.size()) {
      size_t end = result.out.find('\n', start);
      ASSERT_NE(end, std::string::npos);
      json::Value line = json::parse(result.out.substr(start, end - start));
      start = end + 1;
      EXPECT_EQ(line.find("session")->asString(), CaptureDigest::string("leaky"));
      EXPECT_EQ(line.find("time")->asString(), "2026-12-17T11:33:21.000Z");
      EXPECT_EQ(line.find("event")->asString(), "PostToolUse");
      EXPECT_EQ(line.find("masked")->asBool(), !show);
      rules.push_back(line.find("rule")->asString());
      secrets.push_back(line.find("secret")->asString());
    }
    EXPECT_EQ(rules, (std::vector<std::string>{"cloud access key id", "cloud secret access key", "GitHub token"}));
    if (show) {
      EXPECT_EQ(secrets, (std::vector<std::string>{kKeyId, kSecretKey, kGitHub}));
    } else {
      EXPECT_EQ(secrets, (std::vector<std::string>{"AKIA\xE2\x80\xA6", "wJal\xE2\x80\xA6", "ghp_\xE2\x80\xA6"}));
    }
  }
}

TEST(SecretsProgram, ErrorsExitWithTwo) {
  TempDir dir;
  RunResult missing = ctl(dir / "Capture", {"secrets"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("does not exist"), std::string::npos) << missing.err;

  const std::string root = folderWithSecrets(dir);
  RunResult unknown = ctl(root, {"secrets", "no-such-conversation"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.err.find("no-such-conversation"), std::string::npos) << unknown.err;
}

}  // namespace
}  // namespace tavix::testing
