#pragma once
// The escape of a text inside a JSON string, a byte at a time as JSON
// defines it: the short escapes where JSON has them, \u00XX for the other
// control characters, "/" as "\/" only when asked, the rest (non-ASCII
// included) as it is. For tests of the program's faster escapers.

#include <cstdio>
#include <string>
#include <string_view>

namespace tavix::testing {

inline std::string referenceEscape(std::string_view text, bool escapeSlash) {
  std::string out;
  for (const unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '/': out += escapeSlash ? "\\/" : "/"; break;
      default:
        if (c < 0x20) {
          char u[7];
          std::snprintf(u, sizeof u, "\\u%04x", c);
          out += u;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace tavix::testing
