/*
 * Tests the variant lookup rules over injected bundles and environments, the names a profile
 * derives, and the cached process-wide values. The table tests call readVariant and
 * readVariantName directly. The bundle tests write real XML and binary property lists through
 * makeBundle and read them back with BundleInfo::forExecutable. ProcessWideValues reruns this test
 * program as a child process, both as itself and copied into a bundle. That child runs the
 * disabled test, which reads its variant fresh and compares it with expectations the parent passes
 * in environment variables.
 */
#include "identity/app_identity.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "bundle_fixture.h"
#include "child_process.h"
#include "temp_dir.h"

namespace tavix {
namespace {

using testing::makeBundle;
using testing::TempDir;

// Wraps the given key and value elements in a complete XML property-list document with one
// dictionary.
std::string xmlPlist(const std::string& dictBody) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + dictBody +
         "</dict>\n</plist>\n";
}

// A binary plist with a string variant and a number as the variant name.
std::string binaryPlist(const std::string& variant) {
  // The name is stored as a number, not a string, so readVariantName must fall back to the
  // environment.
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "TessaryVariant", plist_new_string(variant.c_str()));
  plist_dict_set_item(dict, "TessaryVariantName", plist_new_uint(3));
  return testing::binaryPlistOf(dict);
}

TEST(AppIdentity, VariantComesFromTheBundleElseTheEnvironment) {
  using Values = std::map<std::string, BundleInfo::Value>;
  struct Case {
    const char* name;
    BundleInfo bundle;
    process::Environment env;
    std::string variant, variantName;
  };
  // In "bundle string", U+00A0 and U+2028 are trimmed as white space and a line break, and
  // "DEV-Build" becomes "dev-build". In "ill-formed bytes", 0xff and the lone 0xc0 each become
  // U+FFFD; "B" is lower-cased and U+FFFD passes through unchanged.
  const Case cases[] = {
      {"nothing set", BundleInfo(), {}, "", ""},
      {"environment", BundleInfo(), {{"TESSARY_VARIANT", "  Beta\n"}, {"TESSARY_VARIANT_NAME", " Beta Build "}},
       "beta", " Beta Build "},
      {"blank bundle string wins", BundleInfo(Values{{"TessaryVariant", " "}, {"TessaryVariantName", ""}}),
       {{"TESSARY_VARIANT", "beta"}, {"TESSARY_VARIANT_NAME", "Beta"}}, "", ""},
      {"non-string bundle value falls back",
       BundleInfo(Values{{"TessaryVariant", std::nullopt}, {"TessaryVariantName", std::nullopt}}),
       {{"TESSARY_VARIANT", "beta"}, {"TESSARY_VARIANT_NAME", "Beta"}}, "beta", "Beta"},
      {"bundle string", BundleInfo(Values{{"TessaryVariant", "\u00a0DEV-Build\u2028"}}),
       {{"TESSARY_VARIANT", "beta"}}, "dev-build", ""},
      {"not validated", BundleInfo(), {{"TESSARY_VARIANT", " Beta Build_1 "}}, "beta build_1", ""},
      {"set but empty", BundleInfo(), {{"TESSARY_VARIANT", ""}, {"TESSARY_VARIANT_NAME", ""}}, "", ""},
      {"ill-formed bytes are repaired", BundleInfo(), {{"TESSARY_VARIANT", "B\xff"}, {"TESSARY_VARIANT_NAME", "\xc0"}},
       "b\uFFFD", "\uFFFD"},
  };
  // Each expectation is labelled with its case name, so a failure shows which row broke.
  for (const Case& c : cases) {
    EXPECT_EQ(AppIdentity::readVariant(c.bundle, c.env), c.variant) << c.name;
    EXPECT_EQ(AppIdentity::readVariantName(c.bundle, c.env), c.variantName) << c.name;
  }
}

TEST(AppIdentity, VariantFromARealBundleInXmlAndBinaryForm) {
  const process::Environment env = {{"TESSARY_VARIANT", "beta"}, {"TESSARY_VARIANT_NAME", "Beta"}};
  {
    TempDir root;
    std::string exe = makeBundle(root, xmlPlist("<key>TessaryVariant</key><string>  </string>\n"
                                                "<key>TessaryVariantName</key><string> Mine </string>\n"));
    BundleInfo bundle = BundleInfo::forExecutable(exe);
    EXPECT_EQ(AppIdentity::readVariant(bundle, env), "");  // blank, but a string: the bundle wins
    EXPECT_EQ(AppIdentity::readVariantName(bundle, env), " Mine ");
  }
  {
    TempDir root;
    // An integer is not a string, so both the variant and its name come from the environment.
    std::string exe = makeBundle(root, xmlPlist("<key>TessaryVariant</key><integer>4</integer>\n"));
    BundleInfo bundle = BundleInfo::forExecutable(exe);
    EXPECT_EQ(AppIdentity::readVariant(bundle, env), "beta");
    EXPECT_EQ(AppIdentity::readVariantName(bundle, env), "Beta");
  }
  {
    TempDir root;
    // The binary form reaches the same rules: " Nightly " is trimmed and lower-cased to "nightly".
    std::string exe = makeBundle(root, binaryPlist(" Nightly "));
    BundleInfo bundle = BundleInfo::forExecutable(exe);
    EXPECT_EQ(AppIdentity::readVariant(bundle, env), "nightly");
    EXPECT_EQ(AppIdentity::readVariantName(bundle, env), "Beta");  // a number: the environment counts
  }
}

TEST(AppIdentity, ProfileAndNamesOfAVariant) {
  // profileFor normalises first, so "  Beta\n" gives variant "beta" and the folder "Tavix Beta".
  EXPECT_EQ(AppIdentity::profileFor("  Beta\n").variant(), "beta");
  EXPECT_EQ(AppIdentity::profileFor("  Beta\n").folder("/home/u"), "/home/u/Library/Application Support/Tavix Beta");
  EXPECT_EQ(AppIdentity::profileFor("").folder("/home/u"), "/home/u/Library/Application Support/Tavix");
  // Not validated: an invalid variant still names a folder.
  EXPECT_EQ(AppIdentity::profileFor("Beta Build").displayName(), "Tavix Beta build");

  // The prefix is always present; a dot follows the variant only when there is one.
  EXPECT_EQ(AppIdentity::keychainServiceFor("", "x"), "com.tavix.x");
  EXPECT_EQ(AppIdentity::keychainServiceFor("beta", "x"), "com.tavix.beta.x");
  EXPECT_EQ(AppIdentity::keychainServiceFor("dev-build", "x"), "com.tavix.dev-build.x");
}

// The process-wide values are checked in a child: a copy of this test program
// that runs only the test below, with its own environment, and optionally from
// inside a real bundle.
TEST(AppIdentityInThisProcess, DISABLED_ReadsOnceFromBundleOrEnvironment) {
  const char* expected = getenv("TAVIX_IDENTITY_EXPECT_VARIANT");
  // When run directly, even with disabled tests enabled, this skips; the parent counts a skip as a
  // failure.
  if (expected == nullptr) GTEST_SKIP() << "runs only as a child of AppIdentity.ProcessWideValues";
  const std::string home = getenv("HOME");
  const std::string expectedName = getenv("TAVIX_IDENTITY_EXPECT_NAME");

  EXPECT_EQ(AppIdentity::variant(), expected);
  EXPECT_EQ(AppIdentity::variantName(), expectedName);
  // Later changes to the environment have no effect.
  setenv("TESSARY_VARIANT", "changed", 1);
  setenv("TESSARY_VARIANT_NAME", "Changed", 1);
  EXPECT_EQ(AppIdentity::variant(), expected);
  EXPECT_EQ(AppIdentity::variantName(), expectedName);

  AppProfile profile = AppIdentity::profile();
  EXPECT_EQ(profile.variant(), expected);
  // The child's HOME is the parent's temporary root, so the expected folder is built from that.
  EXPECT_EQ(AppIdentity::supportFolder(process::currentEnvironment()),
            home + "/Library/Application Support/" + profile.displayName());
  process::Environment environment = process::currentEnvironment();
  // The inherited capture variable is removed so that the fallback path is tested whatever the
  // parent's environment held.
  environment.erase(AppIdentity::kCaptureRootVariable);
  EXPECT_EQ(AppIdentity::captureFolder(environment), AppIdentity::supportFolder(environment) + "/Capture");
  // Taken as it is, even empty or relative; the store standardises it.
  for (const char* root : {"/elsewhere/Capture", "relative/../Capture", ""}) {
    environment[AppIdentity::kCaptureRootVariable] = root;
    EXPECT_EQ(AppIdentity::captureFolder(environment), root);
  }
  EXPECT_EQ(AppIdentity::appName(), profile.appName(expectedName));
  EXPECT_EQ(AppIdentity::urlScheme(), profile.urlScheme());
  EXPECT_EQ(AppIdentity::keychainService("svc"), AppIdentity::keychainServiceFor(expected, "svc"));
}

TEST(AppIdentity, ProcessWideValues) {
  // The path of the running test binary, which is run again as the child.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  TempDir root;
  // The copy runs from inside a bundle whose binary plist gives the variant "  Nightly\n" and a
  // number as the name. In the child, the variant therefore comes from the bundle and the name
  // from the environment.
  const std::string inBundle = makeBundle(root, binaryPlist("  Nightly\n"));
  std::filesystem::copy_file(self, inBundle);
  std::filesystem::permissions(inBundle, std::filesystem::perms::owner_all);

  struct Case {
    const char* name;
    std::string program;
    std::map<std::string, std::string> env;
    std::string variant, variantName, folder, appName;
  };
  // "environment": "beta" displays as "Tavix Beta", and the name keeps its spaces, giving "Tavix (
  // Beta Build )".
  const Case cases[] = {
      {"nothing set", self, {}, "", "", "Tavix", "Tavix"},
      {"environment", self, {{"TESSARY_VARIANT", "  Beta\n"}, {"TESSARY_VARIANT_NAME", " Beta Build "}},
       "beta", " Beta Build ", "Tavix Beta", "Tavix ( Beta Build )"},
      {"bundle wins over environment", inBundle,
       {{"TESSARY_VARIANT", "beta"}, {"TESSARY_VARIANT_NAME", "Night"}}, "nightly", "Night", "Tavix Nightly",
       "Tavix (Night)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ChildOptions options;
    options.program = c.program;
    // The filter limits the child to the disabled test, and the flag is needed to run a test whose
    // name starts with DISABLED_.
    options.argv = {c.program, "--gtest_filter=AppIdentityInThisProcess.*", "--gtest_also_run_disabled_tests"};
    // Inherited variant variables are removed so they cannot leak into the "nothing set" case.
    options.unsetEnv = {"TESSARY_VARIANT", "TESSARY_VARIANT_NAME"};
    options.setEnv = c.env;
    options.setEnv["HOME"] = root.path();
    // An empty expectation is still set, so the child's getenv returns non-null and the test runs
    // rather than skipping.
    options.setEnv["TAVIX_IDENTITY_EXPECT_VARIANT"] = c.variant;
    options.setEnv["TAVIX_IDENTITY_EXPECT_NAME"] = c.variantName;
    testing::RunResult result = testing::runProgram(options, "");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    // Status 0 alone would also pass a child that skipped, so the output must show exactly one
    // passed test and no skip.
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("SKIPPED"), std::string::npos) << result.out;
    // The names the child saw, checked here against literal values as well.
    EXPECT_EQ(AppIdentity::profileFor(c.variant).folder(root.path()),
              root.path() + "/Library/Application Support/" + c.folder);
    EXPECT_EQ(AppIdentity::profileFor(c.variant).appName(c.variantName), c.appName);
  }
}

}  // namespace
}  // namespace tavix
