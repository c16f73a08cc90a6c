// Case mapping, and numeric string comparison.

#include "text/unicode_text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <stdexcept>
#include <string>

#include "text/text_internal.h"

namespace tavix::text {

using namespace internal;

namespace {

// The ASCII path flips bit 0x20 only for letters in the source case, for example 'a' (0x61)
// becomes 'A' (0x41); every other byte is copied. All other text goes through ICU with the root
// locale "" and no edits record.
template <bool kUpper>
std::string mapCase(std::string_view utf8) {
  if (allAscii(utf8)) {
    std::string out(utf8);
    for (char& c : out) {
      if (kUpper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) c = static_cast<char>(c ^ 0x20);
    }
    return out;
  }
  // ICU's StringPiece length is int32_t, so longer input is refused here rather than cut short by
  // the cast.
  if (utf8.size() > static_cast<size_t>(INT32_MAX)) throw std::length_error("text too long for case mapping");
  std::string out;
  // The extra eighth is room for growth, because case mapping can change the byte length (ß
  // uppercases to SS).
  out.reserve(utf8.size() + utf8.size() / 8);
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::StringPiece source(utf8.data(), static_cast<int32_t>(utf8.size()));
  if constexpr (kUpper) {
    icu::CaseMap::utf8ToUpper("", 0, source, sink, nullptr, status);
  } else {
    icu::CaseMap::utf8ToLower("", 0, source, sink, nullptr, status);
  }
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU case mapping failed: ") + u_errorName(status));
  return out;
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string upperCase(std::string_view utf8) { return mapCase<true>(utf8); }

std::string lowerCase(std::string_view utf8) { return mapCase<false>(utf8); }

// Returns -1, 0 or 1. Digit runs compare by value: leading zeros are skipped, the longer run is
// larger, and runs of equal length compare digit by digit. "a10" against "a9" gives 1. Leading
// zeros matter only when nothing else differs, and then the first run where they differ decides:
// "x01" against "x1" gives 1. When one string is a prefix of the other, the shorter one sorts
// first.
int compareNumeric(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  int zerosDecide = 0;  // the first difference in leading zeros, if any
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      size_t runA = i, runB = j;
      while (i < a.size() && isDigit(a[i])) ++i;
      while (j < b.size() && isDigit(b[j])) ++j;
      size_t valueA = runA, valueB = runB;
      while (valueA < i && a[valueA] == '0') ++valueA;
      while (valueB < j && b[valueB] == '0') ++valueB;
      size_t lengthA = i - valueA, lengthB = j - valueB;
      if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
      // The two runs have the same length here, so byte order is value order. A run of only zeros
      // has length 0 and compares equal.
      int digits = std::memcmp(a.data() + valueA, b.data() + valueB, lengthA);
      if (digits != 0) return digits < 0 ? -1 : 1;
      size_t zerosA = valueA - runA, zerosB = valueB - runB;
      if (zerosDecide == 0 && zerosA != zerosB) zerosDecide = zerosA < zerosB ? -1 : 1;
      continue;
    }
    // Byte order of UTF-8 is code point order, so the first differing byte
    // decides as the code points would.
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return zerosDecide;
}

}  // namespace tavix::text
