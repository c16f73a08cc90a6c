#pragma once
// A variant of the application (the released build or a named side build such
// as a beta) and every name derived from it.

#include <exception>
#include <string>
#include <string_view>

#include "identity/platform.h"

namespace tavix {

class AppProfile {
 public:
  // Raised when a variant given as text is not acceptable.
  class InvalidVariant : public std::exception {
   public:
    const char* what() const noexcept override {
      return "The app variant must be a short name containing letters, numbers, or hyphens.";
    }
  };

  // The most characters (grapheme clusters) a valid variant may have.
  static constexpr size_t longestVariant = 32;

  // Validates a variant: trims spaces and tabs (not line breaks) at both ends,
  // lower-cases it, and accepts the empty result (the released profile) or at
  // most 32 characters of a-z, 0-9 and "-" that neither begin nor end with
  // "-". Throws InvalidVariant otherwise.
  explicit AppProfile(std::string_view variant);

  // A profile holding the variant as given, without validation (the running
  // process's own variant is taken as it is).
  static AppProfile unvalidated(std::string variant);

  // The profile of the released application (empty variant).
  static const AppProfile& released();

  const std::string& variant() const { return variant_; }

  // "Tavix" for the released profile; otherwise "Tavix " and the variant with
  // the first character of every "-"-separated piece upper-cased.
  std::string displayName() const;
  // home + "/Library/Application Support/" + displayName().
  std::string folder(const std::string& home) const;
  // displayName() on mac, appName("") on windows.
  std::string folderName(Platform on) const;
  // "Tavix" for the released profile; otherwise "Tavix (name)", or
  // "Tavix (variant)" when the name is empty.
  std::string appName(std::string_view named) const;
  // "tavix", or "tavix-" and the variant.
  std::string urlScheme() const;
  // "TavixWindows-" and appName("").
  std::string windowsMutex() const;

  bool operator==(const AppProfile&) const = default;

 private:
  struct Unchecked {};
  AppProfile(Unchecked, std::string variant) : variant_(std::move(variant)) {}

  std::string variant_;
};

}  // namespace tavix
