// UTF-8: validity, repair, decoding.

#include "text/unicode_text.h"

#include <unicode/utf8.h>

#include <string>

#include "text/text_internal.h"

namespace tavix::text {

using namespace internal;

// Skips runs of ASCII with asciiRun, then hands ICU's U8_NEXT at most four bytes. U8_NEXT reports
// an ill-formed or cut-off sequence as a negative code point.
bool isValidUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    i += asciiRun(bytes.data() + i, bytes.size() - i);
    if (i == bytes.size()) break;
    UChar32 c;
    int32_t at = 0;
    // Capping the view at four bytes, the longest UTF-8 sequence, keeps the int32_t length cast in
    // range for input of any size.
    std::string_view rest = bytes.substr(i, 4);
    U8_NEXT(rest.data(), at, static_cast<int32_t>(rest.size()), c);
    if (c < 0) return false;
    i += static_cast<size_t>(at);
  }
  return true;
}

// Valid input is copied as it is. Otherwise each sequence that U8_NEXT rejects becomes one
// replacement sequence, and U8_NEXT moves at least one byte each time, so the loop ends.
std::string repairUtf8(std::string_view bytes) {
  if (isValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) {
    size_t start = i;
    UChar32 c;
    int32_t at = 0;
    std::string_view rest = bytes.substr(i, 4);
    U8_NEXT(rest.data(), at, static_cast<int32_t>(rest.size()), c);
    i += static_cast<size_t>(at);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, i - start);
    }
  }
  return out;
}

char32_t nextCodePoint(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    i += 1;
    return c;
  }
  // The lead byte picks the length. For example, E2 82 AC gives 2, then (2<<6)|0x02, then
  // (130<<6)|0x2C, which is 0x20AC.
  int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t value = c & (length == 4 ? 0x07 : length == 3 ? 0x0F : 0x1F);
  for (int k = 1; k < length && i + k < s.size(); ++k) value = (value << 6) | (byte(i + k) & 0x3F);
  // i moves by the full length even when the string ends before the sequence does.
  i += length;
  return value;
}

}  // namespace tavix::text
