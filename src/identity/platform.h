#pragma once
// The platforms the application is built for, with their per-platform names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavix {

// A closed set of two cases, used like an enum class (Platform::mac,
// switch, ==) with the names each platform carries as members.
class Platform {
 public:
  enum Value : uint8_t { mac, windows };

  constexpr Platform(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // The platform of this build: always mac.
  static constexpr Platform current() { return mac; }
  // Exactly "mac" or "windows" (case-sensitive); nothing for any other text.
  static std::optional<Platform> fromRaw(std::string_view raw);

  std::string_view rawValue() const;          // "mac" / "windows"
  std::string_view osName() const;            // "macOS" / "Windows"
  std::string_view deviceName() const;        // "Mac" / "PC"
  std::string_view pluginServerName() const;  // "tavix-mac" / "tavix-windows"
  // The plug-in name, with "-" and the variant appended when the variant is
  // not empty. The variant is used as given.
  std::string pluginName(std::string_view variant) const;

 private:
  Value value_;
};

}  // namespace tavix
