/*
 * Validates variant text and derives the display, folder, app, URL-scheme and mutex names from it.
 * The checking constructor works on grapheme clusters, so a letter carrying a combining mark is
 * one character, which isVariantCharacter rejects. unvalidated and released skip every check, so
 * each name builder accepts any text. An empty variant yields the plain "Tavix" forms.
 */
#include "identity/app_profile.h"

#include "text/unicode_text.h"

namespace tavix {
namespace {

constexpr std::string_view kAppName = "Tavix";

bool isVariantCharacter(std::string_view cluster) {
  // A one-byte cluster is ASCII; any longer cluster fails.
  if (cluster.size() != 1) return false;  // non-ASCII, or CR LF
  char c = cluster[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

AppProfile::AppProfile(std::string_view given) {
  std::string variant = text::lowerCase(text::trimSpaces(given));
  // Empty after trimming means the released profile, and variant_ stays empty.
  if (variant.empty()) return;
  std::string_view v(variant);
  size_t count = text::graphemeCount(v);
  // The length is checked before the scan: 33 clusters throw at once.
  if (count > longestVariant) throw InvalidVariant();
  std::string_view first = v.substr(0, text::graphemePrefixLength(v, 1));
  // The prefix of count - 1 clusters ends where the last cluster starts: for "ab-", count is 3,
  // the prefix is 2 bytes, and last is "-".
  std::string_view last = v.substr(text::graphemePrefixLength(v, count - 1));
  if (first == "-" || last == "-") throw InvalidVariant();
  size_t start = 0;
  // Cluster k spans from the end of prefix k - 1 to the end of prefix k.
  for (size_t k = 1; k <= count; ++k) {
    size_t end = text::graphemePrefixLength(v, k);
    if (!isVariantCharacter(v.substr(start, end - start))) throw InvalidVariant();
    start = end;
  }
  variant_ = std::move(variant);
}

AppProfile AppProfile::unvalidated(std::string variant) { return AppProfile(Unchecked{}, std::move(variant)); }

const AppProfile& AppProfile::released() {
  static const AppProfile profile(Unchecked{}, std::string());
  return profile;
}

std::string AppProfile::displayName() const {
  if (variant_.empty()) return std::string(kAppName);
  std::string name(kAppName);
  name += ' ';
  // Pieces are cut at every "-" that is a character of its own (not one that
  // carries a combining mark); empty pieces are kept.
  std::string_view v(variant_);
  size_t start = 0;
  for (;;) {
    // For example, "beta-build" gives "Tavix Beta-Build", while "beta build" has no hyphen and
    // gives "Tavix Beta build".
    size_t hyphen = text::findAtBoundary(v, "-", start);
    std::string_view piece = v.substr(start, hyphen == std::string_view::npos ? std::string_view::npos : hyphen - start);
    size_t firstLength = text::graphemePrefixLength(piece, 1);
    name += text::upperCase(piece.substr(0, firstLength));
    name += piece.substr(firstLength);
    if (hyphen == std::string_view::npos) break;
    name += '-';
    start = hyphen + 1;
  }
  return name;
}

std::string AppProfile::folder(const std::string& home) const {
  std::string path = home;
  // Both "/home/u" and "/home/u/" give one slash before "Library".
  if (!path.ends_with('/')) path += '/';
  path += "Library/Application Support/";
  path += displayName();
  return path;
}

std::string AppProfile::folderName(Platform on) const {
  return on == Platform::mac ? displayName() : appName("");
}

std::string AppProfile::appName(std::string_view named) const {
  if (variant_.empty()) return std::string(kAppName);
  std::string name(kAppName);
  name += " (";
  // An empty name falls back to the variant: "beta" with "" gives "Tavix (beta)".
  name += named.empty() ? std::string_view(variant_) : named;
  name += ')';
  return name;
}

std::string AppProfile::urlScheme() const { return variant_.empty() ? "tavix" : "tavix-" + variant_; }

// The released profile gives "TavixWindows-Tavix".
std::string AppProfile::windowsMutex() const { return "TavixWindows-" + appName(""); }

}  // namespace tavix
