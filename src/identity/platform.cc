/*
 * Maps the two platforms to their fixed names and builds plug-in names from a base name plus an
 * optional variant.
 */
#include "identity/platform.h"

namespace tavix {

std::optional<Platform> Platform::fromRaw(std::string_view raw) {
  if (raw == "mac") return Platform(mac);
  if (raw == "windows") return Platform(windows);
  return std::nullopt;
}

std::string_view Platform::rawValue() const { return value_ == mac ? "mac" : "windows"; }

std::string_view Platform::osName() const { return value_ == mac ? "macOS" : "Windows"; }

std::string_view Platform::deviceName() const { return value_ == mac ? "Mac" : "PC"; }

std::string_view Platform::pluginServerName() const { return value_ == mac ? "tavix-mac" : "tavix-windows"; }

std::string Platform::pluginName(std::string_view variant) const {
  // For example, windows with "beta" gives "tavix-windows-beta", and mac with "" gives "tavix".
  std::string name(value_ == mac ? "tavix" : "tavix-windows");
  if (!variant.empty()) {
    name += '-';
    name += variant;
  }
  return name;
}

}  // namespace tavix
