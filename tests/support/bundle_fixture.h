#pragma once
// Real application bundle folders, as the bundle reader finds them, for tests.
// Header only: it uses libplist, which the test programs that include it link
// through the platform library.

#include <plist/plist.h>

#include <filesystem>
#include <optional>
#include <string>

#include "temp_dir.h"

namespace tavix::testing {

// Makes <root>/X.app/Contents/MacOS and, when given, X.app/Contents/Info.plist
// holding `infoPlist`. Answers the path of `executable` in Contents/MacOS,
// which it does not make.
inline std::string makeBundle(const TempDir& root, const std::optional<std::string>& infoPlist,
                              const std::string& executable = "receiver") {
  std::filesystem::create_directories(root / "X.app/Contents/MacOS");
  if (infoPlist) writeFile(root / "X.app/Contents/Info.plist", *infoPlist);
  return root / ("X.app/Contents/MacOS/" + executable);
}

// The dictionary in binary property-list form; frees the dictionary.
inline std::string binaryPlistOf(plist_t dict) {
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(dict, &bytes, &length);
  std::string result(bytes, length);
  plist_to_bin_free(bytes);
  plist_free(dict);
  return result;
}

}  // namespace tavix::testing
