/*
 * Checks the private-file helpers against real files in a temporary folder. The tests cover folder
 * and file modes after a write, and removal of the temporary file when a rename fails. They also
 * check that restrictToOwner refuses symbolic links and missing items. Finally they pin the exact
 * bytes of both JSON forms and confirm that failed reads return nothing instead of throwing.
 */
#include "store/private_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "file_checks.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "store/capture_policy.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::modeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(PrivateFiles, WriteCreatesMissingFoldersAndLeavesNoTemporaryFile) {
  TempDir dir;
  PrivateFiles::write("bytes", dir / "new/deeper/file.json");
  EXPECT_EQ(readFile(dir / "new/deeper/file.json"), "bytes");
  EXPECT_EQ(modeOf(dir / "new"), 0700u);
  EXPECT_EQ(modeOf(dir / "new/deeper/file.json"), 0600u);
  writePrivately("again", dir / "new/deeper/file.json");
  EXPECT_EQ(readFile(dir / "new/deeper/file.json"), "again");
  // Exactly one entry after two writes shows that no temporary file was left behind.
  auto entries = files::listDirectory(dir / "new/deeper", false);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "file.json");
}

TEST(PrivateFiles, AFailedRenameRemovesTheTemporaryFile) {
  TempDir dir;
  ::mkdir((dir / "occupied").c_str(), 0700);
  writeFile(dir / "occupied/inside", "");
  EXPECT_THROW(PrivateFiles::write("x", dir / "occupied"), FileWriteError);
  // Only "occupied" remains at the top level, so the temporary file was deleted after the failure.
  EXPECT_EQ(files::listDirectory(dir.path(), false).size(), 1u);
}

TEST(PrivateFiles, RestrictToOwnerChangesOnlyWhatDiffersAndNeverFollowsALink) {
  TempDir dir;
  writeFile(dir / "file", "");
  ::chmod((dir / "file").c_str(), 0644);
  PrivateFiles::restrictToOwner(dir / "file", 0600);
  EXPECT_EQ(modeOf(dir / "file"), 0600u);

  writeFile(dir / "target", "");
  ::chmod((dir / "target").c_str(), 0644);
  ::symlink("target", (dir / "link").c_str());
  EXPECT_THROW(PrivateFiles::restrictToOwner(dir / "link", 0600), PosixError);
  // The target still has 0644, so the call did not change the link's target before throwing.
  EXPECT_EQ(modeOf(dir / "target"), 0644u);
  EXPECT_THROW(PrivateFiles::restrictToOwner(dir / "missing", 0600), PosixError);
}

TEST(PrivateFiles, WriteJSONReadableIsIndentedAndSortedCompactEscapesSlashes) {
  TempDir dir;
  CaptureConnection connection = CaptureConnection::startingAt(3);
  connection.lastEvent = "a/b";
  connection.pluginVersion = "1";
  writeJSON(connection, dir / "compact.json", false);
  // The compact form writes keys in the order toJSON gives them and escapes "/" as "\/".
  EXPECT_EQ(readFile(dir / "compact.json"), R"({"connectedAt":3,"lastEvent":"a\/b","pluginVersion":"1"})");
  writeJSON(connection, dir / "readable.json", true);
  EXPECT_EQ(readFile(dir / "readable.json"),
            "{\n  \"connectedAt\" : 3,\n  \"lastEvent\" : \"a\\/b\",\n  \"pluginVersion\" : \"1\"\n}");
  EXPECT_EQ(readJSON<CaptureConnection>(dir / "readable.json"), connection);
  // Keys are sorted at every depth, each level adds two spaces, and empty containers stay inline.
  EXPECT_EQ(readableJSON(json::parse(R"({"b":[1,{"d":[],"c":{}}],"a":null})")),
            "{\n  \"a\" : null,\n  \"b\" : [\n    1,\n    {\n      \"c\" : {},\n      \"d\" : []\n    }\n  ]\n}");
}

TEST(PrivateFiles, ReadJSONIsLenient) {
  TempDir dir;
  writeFile(dir / "bad.json", "{");
  writeFile(dir / "record.json", R"({"connectedAt":1})");
  ::symlink("record.json", (dir / "link.json").c_str());
  EXPECT_FALSE(readJSON<CaptureConnection>(dir / "bad.json"));
  EXPECT_FALSE(readJSON<CaptureConnection>(dir / "missing.json"));
  // No type check: a link to a record is read like the record.
  EXPECT_EQ(readJSON<CaptureConnection>(dir / "link.json")->connectedAt, 1);
}

}  // namespace
}  // namespace tavix
