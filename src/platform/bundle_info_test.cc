/*
 * Tests BundleInfo::forExecutable against bundles built in temporary folders by fixture helpers.
 * The cases are XML and binary Info.plists holding the same keys, a relative path with "..",
 * folder layouts that nearly match a bundle, Info.plists that cannot be read, and a symlinked one.
 * A final test checks main() for the test program itself, which is in no bundle. Each case builds
 * its own TempDir, so no case sees another's files.
 */
#include "platform/bundle_info.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "bundle_fixture.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::TempDir;
using testing::writeFile;

// Strings with spaces at both ends, an empty string and an entity-encoded accent, beside an
// integer and a boolean that must read as present but not strings.
const char* const kXmlPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>TessaryVariant</key><string> Beta </string>
  <key>Empty</key><string></string>
  <key>Number</key><integer>7</integer>
  <key>Flag</key><true/>
  <key>Accented</key><string>b&#234;ta &amp; co</string>
</dict>
</plist>
)";

// The same dictionary in binary form, written by libplist.
std::string binaryPlist() {
  // Built node by node with the same keys and values as the XML, so both forms must satisfy
  // expectTheDictionary alike.
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "TessaryVariant", plist_new_string(" Beta "));
  plist_dict_set_item(dict, "Empty", plist_new_string(""));
  plist_dict_set_item(dict, "Number", plist_new_uint(7));
  plist_dict_set_item(dict, "Flag", plist_new_bool(1));
  plist_dict_set_item(dict, "Accented", plist_new_string("b\u00eata & co"));
  return testing::binaryPlistOf(dict);
}

// An X.app bundle whose executable "tool" is a small script, with the
// Info.plist when given; answers the script's path.
std::string makeToolBundle(const TempDir& root, const std::optional<std::string>& infoPlist = std::nullopt) {
  // forExecutable reads only the path of this script, never its contents.
  std::string executable = testing::makeBundle(root, infoPlist, "tool");
  writeFile(executable, "#!/bin/sh\n");
  return executable;
}

// Spaces at both ends survive, an empty string still counts as a string, non-string values are
// present with no string, and an absent key is neither.
void expectTheDictionary(const BundleInfo& info) {
  EXPECT_EQ(info.string("TessaryVariant"), " Beta ");
  EXPECT_EQ(info.string("Empty"), "");
  EXPECT_EQ(info.string("Accented"), "b\u00eata & co");
  EXPECT_TRUE(info.contains("Number"));
  EXPECT_EQ(info.string("Number"), std::nullopt);
  EXPECT_EQ(info.string("Flag"), std::nullopt);
  EXPECT_FALSE(info.contains("Missing"));
  EXPECT_EQ(info.string("Missing"), std::nullopt);
}

TEST(BundleInfo, ReadsXmlAndBinaryInfoPlists) {
  for (const std::string& bytes : {std::string(kXmlPlist), binaryPlist()}) {
    TempDir root;
    std::string executable = makeToolBundle(root, bytes);
    // Labels the case by the binary form's leading "bplist" bytes.
    SCOPED_TRACE(bytes.starts_with("bplist") ? "binary" : "xml");
    expectTheDictionary(BundleInfo::forExecutable(executable));
  }
}

TEST(BundleInfo, RelativeExecutablePathIsTakenFromTheWorkingDirectory) {
  TempDir root;
  makeToolBundle(root, kXmlPlist);
  std::string original = std::filesystem::current_path();
  ASSERT_EQ(chdir(root.path().c_str()), 0);
  // Without standardising, the parent of ".../MacOS/../MacOS" would be "..", not "Contents", and
  // the bundle would not be found.
  BundleInfo info = BundleInfo::forExecutable("./X.app/Contents/MacOS/../MacOS/tool");
  // The working directory is restored before the check, so a failure here cannot leave later tests
  // in the temporary folder.
  ASSERT_EQ(chdir(original.c_str()), 0);
  EXPECT_EQ(info.string("TessaryVariant"), " Beta ");
}

TEST(BundleInfo, NoBundleMeansNoKeys) {
  TempDir root;
  // Folders that look almost like a bundle, each with a valid Info.plist.
  std::filesystem::create_directories(root / "Y/Contents/MacOS");
  writeFile(root / "Y/Contents/Info.plist", kXmlPlist);
  // "Y" lacks the ".app" ending, so the valid Info.plist is never read.
  EXPECT_TRUE(BundleInfo::forExecutable(root / "Y/Contents/MacOS/tool").values().empty());

  std::filesystem::create_directories(root / "Z.app/Contents/MacOS/deeper");
  writeFile(root / "Z.app/Contents/Info.plist", kXmlPlist);
  // The executable sits one folder too deep here, and one too shallow on the next line.
  EXPECT_TRUE(BundleInfo::forExecutable(root / "Z.app/Contents/MacOS/deeper/tool").values().empty());
  EXPECT_TRUE(BundleInfo::forExecutable(root / "Z.app/Contents/tool").values().empty());

  // The parents of "/tool" run out into empty views; the empty path must also give no keys.
  EXPECT_TRUE(BundleInfo::forExecutable("/tool").values().empty());
  EXPECT_TRUE(BundleInfo::forExecutable("").values().empty());
}

TEST(BundleInfo, UnreadableInfoPlistMeansNoKeys) {
  struct Case {
    const char* name;
    void (*make)(const std::string& plistPath);
  };
  // Each case turns the Info.plist path into something that the file reading or the parsing
  // refuses.
  const Case cases[] = {
      {"missing", [](const std::string&) {}},
      {"not a plist", [](const std::string& p) { writeFile(p, "this is not a property list"); }},
      {"empty file", [](const std::string& p) { writeFile(p, ""); }},
      {"array at the top", [](const std::string& p) {
         writeFile(p, "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>a</string></array></plist>");
       }},
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }},
      // A FIFO with no writer would block a plain open for ever.
      {"a fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    TempDir root;
    // The bundle is made without an Info.plist, so each case supplies its own at that path.
    std::string executable = makeToolBundle(root);
    c.make(root / "X.app/Contents/Info.plist");
    EXPECT_TRUE(BundleInfo::forExecutable(executable).values().empty()) << c.name;
  }
}

TEST(BundleInfo, SymlinkedInfoPlistIsRead) {
  TempDir root;
  std::string executable = makeToolBundle(root);
  writeFile(root / "shared.plist", kXmlPlist);
  // open follows the link, so the regular file it points at is read like any other.
  std::filesystem::create_symlink(root / "shared.plist", root / "X.app/Contents/Info.plist");
  EXPECT_EQ(BundleInfo::forExecutable(executable).string("TessaryVariant"), " Beta ");
}

TEST(BundleInfo, MainIsTheTestProgramsOwnEmptyDictionary) {
  // This test program does not live in a bundle.
  EXPECT_TRUE(BundleInfo::main().values().empty());
  // Both calls return the one object built on first use.
  EXPECT_EQ(&BundleInfo::main(), &BundleInfo::main());
}

}  // namespace
}  // namespace tavix
