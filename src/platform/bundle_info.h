#pragma once
// The information dictionary of the application bundle that holds the
// executable. On Linux an executable is in a bundle only when it lives in
// "<name>.app/Contents/MacOS/" and the bundle's "Contents/Info.plist" exists;
// otherwise the dictionary is empty.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavix {

class BundleInfo {
 public:
  // A dictionary value: a string, or nothing when the value is of another
  // kind (a number, a date, an array, ...).
  using Value = std::optional<std::string>;

  // The empty dictionary.
  BundleInfo() = default;
  // A dictionary with these keys (for tests).
  explicit BundleInfo(std::map<std::string, Value> values) : values_(std::move(values)) {}

  // The dictionary of the bundle holding the executable at this path (made
  // absolute against the working directory when relative). Empty when the
  // executable is not in a bundle or the Info.plist cannot be read as a
  // dictionary (XML or binary form).
  static BundleInfo forExecutable(const std::string& executablePath);

  // The dictionary of the running process's bundle, read once on first use
  // from the running executable's bundle (on Apple, the system's own bundle
  // services; elsewhere, the bundle folder around the executable, if any).
  static const BundleInfo& main();

  // Reads an Info.plist's bytes; empty unless its top level is a dictionary.
  static BundleInfo fromPlist(std::string_view bytes);

  // The value for the key when it is present and a string.
  std::optional<std::string> string(const std::string& key) const;
  bool contains(const std::string& key) const { return values_.count(key) != 0; }
  const std::map<std::string, Value>& values() const { return values_; }

 private:
  std::map<std::string, Value> values_;
};

}  // namespace tavix
