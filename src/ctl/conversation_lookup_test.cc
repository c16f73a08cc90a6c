// How tavix-capturectl finds the conversation a name stands for in a real
// capture folder.

#include "ctl/conversation_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "digest/capture_digest.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(CaptureCtl, ResolveSessionFindsTheConversationAKeyOrDigestNames) {
  TempDir dir;
  HookCaptureStore store(dir.path());
  std::filesystem::create_directories(store.eventsDirectory());
  std::filesystem::create_directories(store.sessionsDirectory());
  const std::string key = "384b442f-1111-4222-8333-444455556666";
  const std::string digest = CaptureDigest::string(key);
  EXPECT_THROW(CaptureCtl::resolveSession(store, key), std::exception) << "no conversation has that key yet";
  EXPECT_THROW(CaptureCtl::resolveSession(store, digest), std::exception) << "digits that begin no digest";

  // The key is read from the conversation's first event line.
  writeFile(store.eventsDirectory() + "/" + digest + ".jsonl",
            R"({"at":1,"generation":"g","tool":"capture_event","arguments":{"tavix_session_key":")" + key +
                R"(","hook_event_name":"SessionStart"}})" "\n");
  for (const std::string& name : {key, digest, digest.substr(0, 4), key.substr(0, 8), key.substr(0, 4)}) {
    EXPECT_EQ(CaptureCtl::resolveSession(store, name), digest) << name;
  }
  EXPECT_THROW(CaptureCtl::resolveSession(store, digest.substr(0, 3)), std::exception) << "three digits are too few";

  // An ask record alone makes a conversation known by its key and digest.
  const std::string asked = CaptureDigest::string("asked only");
  writeFile(store.sessionsDirectory() + "/" + asked + ".json", "{}");
  EXPECT_EQ(CaptureCtl::resolveSession(store, "asked only"), asked);
  EXPECT_EQ(CaptureCtl::resolveSession(store, asked.substr(0, 6)), asked);
}

}  // namespace
}  // namespace tavix
