/*
 * Checks the identity names of the app. Platform is tested for its fixed strings, for parsing its
 * exact raw values and for joining a variant onto the plug-in name. AppProfile is tested for
 * capitalising a variant into a display name, for trimming, lower-casing or rejecting a given
 * variant, and for the app, scheme, mutex and folder names of three sample profiles. Each test
 * walks a table of cases and streams the input into the failure message, so a failing case names
 * itself.
 */
#include "identity/app_profile.h"

#include <gtest/gtest.h>

#include "identity/platform.h"

namespace tavix {
namespace {

TEST(Platform, NamesAndRawValues) {
  // current() is a constexpr that returns mac, so this pins the build's platform.
  EXPECT_EQ(Platform::current(), Platform::mac);
  EXPECT_EQ(Platform(Platform::mac).rawValue(), "mac");
  EXPECT_EQ(Platform(Platform::windows).rawValue(), "windows");
  EXPECT_EQ(Platform(Platform::mac).osName(), "macOS");
  EXPECT_EQ(Platform(Platform::windows).osName(), "Windows");
  EXPECT_EQ(Platform(Platform::mac).deviceName(), "Mac");
  EXPECT_EQ(Platform(Platform::windows).deviceName(), "PC");
  EXPECT_EQ(Platform(Platform::mac).pluginServerName(), "tavix-mac");
  EXPECT_EQ(Platform(Platform::windows).pluginServerName(), "tavix-windows");

  EXPECT_EQ(Platform::fromRaw("mac"), Platform::mac);
  EXPECT_EQ(Platform::fromRaw("windows"), Platform::windows);
  // fromRaw matches bytes exactly, so any change of case, any surrounding space, or empty text
  // must give nullopt.
  for (const char* raw : {"Mac", "MAC", " mac", "mac ", "", "linux", "Windows"}) {
    EXPECT_EQ(Platform::fromRaw(raw), std::nullopt) << raw;
  }
}

TEST(Platform, PluginNameUsesTheVariantAsGiven) {
  // With an empty variant no hyphen is added. For example, windows with "dev-build" becomes
  // "tavix-windows" + "-" + "dev-build".
  EXPECT_EQ(Platform(Platform::mac).pluginName(""), "tavix");
  EXPECT_EQ(Platform(Platform::windows).pluginName(""), "tavix-windows");
  EXPECT_EQ(Platform(Platform::mac).pluginName("beta"), "tavix-beta");
  EXPECT_EQ(Platform(Platform::windows).pluginName("dev-build"), "tavix-windows-dev-build");
  // The variant is neither trimmed nor lower-cased here.
  EXPECT_EQ(Platform(Platform::mac).pluginName(" Beta "), "tavix- Beta ");
}

TEST(AppProfile, DisplayNameCapitalisesEachPiece) {
  struct Case {
    const char* variant;
    const char* displayName;
  };
  // Only a hyphen starts a new piece, and the whole first character is upper-cased. That can turn
  // one character into two, as with "ß" becoming "SS".
  const Case cases[] = {
      {"", "Tavix"},
      {"beta", "Tavix Beta"},
      {"dev-build", "Tavix Dev-Build"},
      {"a--b", "Tavix A--B"},
      {"x", "Tavix X"},
      {"2024-rc1", "Tavix 2024-Rc1"},
      {"-a-", "Tavix -A-"},
      {"beta build", "Tavix Beta build"},      // a space starts no piece
      {"\u00dfeta", "Tavix SSeta"},           // full upper-casing may lengthen
      {"e\u0301t\u00e9", "Tavix E\u0301t\u00e9"},  // the whole first character
      {"a-\u0301b", "Tavix A-\u0301b"},       // a hyphen with a mark is no separator
      {"\u01c6a", "Tavix \u01c4a"},
  };
  for (const Case& c : cases) {
    // unvalidated skips the constructor's checks, so inputs the constructor rejects, such as "beta
    // build", can still be given a display name.
    EXPECT_EQ(AppProfile::unvalidated(c.variant).displayName(), c.displayName) << c.variant;
  }
}

TEST(AppProfile, ValidationNormalisesOrRejects) {
  struct Accepted {
    std::string given;
    std::string variant;
  };
  // Leading and trailing white space, including non-ASCII spaces, is trimmed before the length is
  // checked. The last case is 34 bytes given but 32 once trimmed, which is exactly the limit.
  const Accepted accepted[] = {
      {"", ""},
      {"   ", ""},
      {"\t\u00a0\u3000", ""},
      {"BETA", "beta"},
      {" beta ", "beta"},
      {"be--ta", "be--ta"},
      {"dev-build-2", "dev-build-2"},
      {"\u212Aelvin", "kelvin"},  // KELVIN SIGN lower-cases to ASCII k
      {std::string(32, 'a'), std::string(32, 'a')},
      {"  " + std::string(31, 'B') + "1 ", std::string(31, 'b') + "1"},
  };
  for (const Accepted& c : accepted) {
    EXPECT_EQ(AppProfile(c.given).variant(), c.variant) << '"' << c.given << '"';
  }
  // A blank variant normalises to the released profile.
  EXPECT_EQ(AppProfile("  "), AppProfile::released());

  // Rejected inputs: 33 bytes, a leading or trailing hyphen, inner line breaks or spaces,
  // punctuation, and non-ASCII letters or marks.
  const std::string rejected[] = {
      std::string(33, 'a'),
      "-beta",
      "beta-",
      "-",
      "beta\n",
      "\nbeta",
      "beta\r\n",
      "b\u00eata",
      "beta_1",
      "beta build",
      "beta.1",
      "beta\u200b",
      "e\u0301",
      "\U0001F680",
  };
  for (const std::string& given : rejected) {
    try {
      // Construction must throw InvalidVariant; reaching ADD_FAILURE means the input was accepted.
      AppProfile profile(given);
      ADD_FAILURE() << "accepted \"" << given << "\" as " << profile.variant();
    } catch (const AppProfile::InvalidVariant& error) {
      EXPECT_STREQ(error.what(), "The app variant must be a short name containing letters, numbers, or hyphens.");
    }
  }
  EXPECT_EQ(AppProfile::longestVariant, 32u);
}

TEST(AppProfile, NamesOfTheWorkedProfiles) {
  struct Case {
    std::string variant;
    std::string appName, appNameNightly, urlScheme, windowsMutex, folderMac, folderWindows, folder;
  };
  // The released profile keeps "Tavix" even when given "Nightly", while a variant's app name puts
  // the given text in parentheses in place of the variant.
  const Case cases[] = {
      {"", "Tavix", "Tavix", "tavix", "TavixWindows-Tavix", "Tavix", "Tavix",
       "/Users/u/Library/Application Support/Tavix"},
      {"beta", "Tavix (beta)", "Tavix (Nightly)", "tavix-beta", "TavixWindows-Tavix (beta)", "Tavix Beta",
       "Tavix (beta)", "/Users/u/Library/Application Support/Tavix Beta"},
      {"dev-build", "Tavix (dev-build)", "Tavix (Nightly)", "tavix-dev-build", "TavixWindows-Tavix (dev-build)",
       "Tavix Dev-Build", "Tavix (dev-build)", "/Users/u/Library/Application Support/Tavix Dev-Build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    AppProfile profile(c.variant);
    EXPECT_EQ(profile.appName(""), c.appName);
    EXPECT_EQ(profile.appName("Nightly"), c.appNameNightly);
    EXPECT_EQ(profile.urlScheme(), c.urlScheme);
    EXPECT_EQ(profile.windowsMutex(), c.windowsMutex);
    EXPECT_EQ(profile.folderName(Platform::mac), c.folderMac);
    EXPECT_EQ(profile.folderName(Platform::windows), c.folderWindows);
    EXPECT_EQ(profile.folder("/Users/u"), c.folder);
    // A trailing slash on the home path must give the same folder.
    EXPECT_EQ(profile.folder("/Users/u/"), c.folder);
  }
  // A home of "/" must not produce a double slash.
  EXPECT_EQ(AppProfile::released().folder("/"), "/Library/Application Support/Tavix");
}

}  // namespace
}  // namespace tavix
