#pragma once
// The tape of a Document, as its reader and its writer both read it (not for
// use outside the JSON files).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "json/blocks.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tavix::json {

// Each entry is four bytes: a tag in the low four bits and a payload above
// it. Values follow one another in document order; an object's members are
// a key entry followed by the value's entries.
//   null, false, true   no payload
//   number              the offset of its first byte in the text
//   raw string          the offset of its first byte after the quote; it
//                       ends at the next quote (it holds no backslash)
//   decoded string      the offset in the string buffer of a four-byte
//                       length followed by the decoded bytes
//   array, object       the tape position just past its last entry
//   dead raw/decoded    a key of a later duplicate: the member is skipped
//   moved               in place of a key that has later duplicates: the tape
//                       position of the last one's key, whose value counts
//   large object        an object of more than 16 members whose duplicate
//                       keys are not yet found: the first read of its
//                       members finds them and makes it an object (see
//                       Tape::settle)
enum Tag : uint32_t {
  kNull,
  kFalse,
  kTrue,
  kNumber,
  kRawString,
  kDecodedString,
  kArray,
  kObject,
  kDeadRawKey,
  kDeadDecodedKey,
  kMovedKey,
  kLargeObject,
};
constexpr uint32_t tagOf(uint32_t entry) { return entry & 15; }
constexpr uint32_t payloadOf(uint32_t entry) { return entry >> 4; }
constexpr uint32_t entry(Tag tag, size_t payload) { return static_cast<uint32_t>(tag) | static_cast<uint32_t>(payload << 4); }
constexpr bool isRaw(uint32_t entry) { return tagOf(entry) == kRawString || tagOf(entry) == kDeadRawKey; }
// Texts are below 128 MiB, so that every offset, the string buffer's among
// them (at most 5/4 of the text), fits a payload, and every tape position
// (at most half the text's length, plus the deepest nesting) fits 27 bits.
constexpr size_t kMaxText = (size_t{1} << 27) - 1;
constexpr int kMaxDepth = 1024;

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isNumberByte(char c) { return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Sorts items by a 64-bit number of theirs, `number(item)`, a byte at a
// time. Many items are put in 256 buckets by the number's top byte, in
// place, in one pass, and each bucket is sorted by the bytes below; up to
// 32,768 items (512 KB of records, which stay in the processor's cache) are
// sorted from the lowest byte up, each pass a stable scatter through a
// scratch block. Bytes all the items share are passed over. Up to 16 items,
// fewer than the counts of one pass have entries, take an insertion sort.
template <class T, class Number>
void sortByNumber(T* a, size_t n, const Number& number, int shift = 56) {
  if (n <= 16) {
    for (size_t i = 1; i < n; ++i) {
      const T item = a[i];
      const uint64_t key = number(item);
      size_t j = i;
      for (; j > 0 && key < number(a[j - 1]); --j) a[j] = a[j - 1];
      a[j] = item;
    }
    return;
  }
  const auto byte = [&](const T& item, int at) { return static_cast<size_t>(number(item) >> at) & 0xFF; };
  if (n <= 32768) {
    const int bytes = shift / 8 + 1;
    uint32_t count[8][256] = {};
    for (size_t i = 0; i < n; ++i) {
      for (int k = 0; k < bytes; ++k) ++count[k][byte(a[i], 8 * k)];
    }
    const std::unique_ptr<T[]> scratch(new T[n]);
    T* from = a;
    T* to = scratch.get();
    for (int k = 0; k < bytes; ++k) {
      if (count[k][byte(a[0], 8 * k)] == n) continue;
      uint32_t next[256];
      uint32_t sum = 0;
      for (int v = 0; v < 256; ++v) {
        next[v] = sum;
        sum += count[k][v];
      }
      for (size_t i = 0; i < n; ++i) to[next[byte(from[i], 8 * k)]++] = from[i];
      std::swap(from, to);
    }
    if (from != a) std::copy(from, from + n, a);
    return;
  }
  // Bucket b is a[start[b]] to a[start[b + 1]]; next[b] is where its next item goes.
  size_t start[257] = {}, next[256];
  for (size_t i = 0; i < n; ++i) ++start[byte(a[i], shift) + 1];
  for (int b = 0; b < 256; ++b) {
    start[b + 1] += start[b];
    next[b] = start[b];
  }
  // Each item goes to the front of its bucket, swapping out what stands
  // there, until each bucket holds only its own. The items that the fronts
  // will reach next are fetched ahead.
  for (size_t b = 0; b < 256; ++b) {
    while (next[b] < start[b + 1]) {
      const size_t home = byte(a[next[b]], shift);
      if (home == b) {
        ++next[b];
      } else {
        __builtin_prefetch(&a[std::min(next[home] + 8, n - 1)]);
        std::swap(a[next[b]], a[next[home]++]);
      }
    }
  }
  if (shift == 0) return;
  for (int b = 0; b < 256; ++b) sortByNumber(a + start[b], start[b + 1] - start[b], number, shift - 8);
}

// The first `byte` from p on, or end: the first sixteen bytes are compared
// in place where the processor compares them at a time (most strings the
// tape's readers look through are shorter), the rest by memchr.
inline const char* findByte(const char* p, const char* end, char byte) {
#if TAVIX_JSON_BLOCKS
  if (end - p >= 16) {
    const unsigned at = blocks::first(blocks::equal(blocks::load(p), blocks::splat(byte)));
    if (at < 16) return p + at;
    p += 16;
  }
#endif
  const void* found = std::memchr(p, byte, static_cast<size_t>(end - p));
  return found ? static_cast<const char*>(found) : end;
}

// The tape's readers, shared by Node, its iterators and the writer.
struct Tape {
  static uint32_t entryAt(const Document& d, uint32_t at) { return d.tape_.data[at]; }
  static std::string_view text(const Document& d) { return d.text_; }

  static uint32_t end(const Document& d, uint32_t at) {
    const uint32_t e = d.tape_.data[at];
    const uint32_t tag = tagOf(e);
    return tag == kArray || tag == kObject || tag == kLargeObject ? payloadOf(e) : at + 1;
  }

  // The entry of the key at `at`, or of the last duplicate a moved key stands for.
  static uint32_t liveEntry(const Document& d, uint32_t at) {
    const uint32_t e = d.tape_.data[at];
    return tagOf(e) == kMovedKey ? d.tape_.data[payloadOf(e)] : e;
  }

  // The text of a string or key entry.
  static std::string_view string(const Document& d, uint32_t at) {
    const uint32_t e = liveEntry(d, at);
    const size_t offset = payloadOf(e);
    if (isRaw(e)) {
      const char* begin = d.text_.data() + offset;
      const char* quote = findByte(begin, d.text_.data() + d.text_.size(), '"');
      return std::string_view(begin, static_cast<size_t>(quote - begin));
    }
    uint32_t length;
    std::memcpy(&length, d.strings_.data.get() + offset, sizeof length);
    return std::string_view(d.strings_.data.get() + offset + sizeof length, length);
  }

  // Whether the key entry at `at` reads as `key`, without finding the end of
  // a raw key first: most keys differ from `key` in their first bytes.
  static bool keyEquals(const Document& d, uint32_t at, std::string_view key) {
    const uint32_t e = liveEntry(d, at);
    const size_t offset = payloadOf(e);
    if (isRaw(e)) {
      const std::string_view text = d.text_;
      return offset + key.size() < text.size() && text[offset + key.size()] == '"' &&
             std::memcmp(text.data() + offset, key.data(), key.size()) == 0 &&
             findByte(text.data() + offset, text.data() + offset + key.size(), '"') == text.data() + offset + key.size();
    }
    uint32_t length;
    std::memcpy(&length, d.strings_.data.get() + offset, sizeof length);
    return length == key.size() && std::memcmp(d.strings_.data.get() + offset + sizeof length, key.data(), key.size()) == 0;
  }

  static bool dead(const Document& d, uint32_t at) {
    const uint32_t tag = tagOf(d.tape_.data[at]);
    return tag == kDeadRawKey || tag == kDeadDecodedKey;
  }

  // The position of the member's live key (a moved key's last duplicate).
  static uint32_t liveKey(const Document& d, uint32_t at) {
    const uint32_t e = d.tape_.data[at];
    return tagOf(e) == kMovedKey ? payloadOf(e) : at;
  }

  // The member after the one whose key is at `at`, dead ones passed over.
  static uint32_t nextMember(const Document& d, uint32_t at, uint32_t end) {
    at = Tape::end(d, at + 1);
    while (at < end && dead(d, at)) at = Tape::end(d, at + 1);
    return at;
  }
  static uint32_t firstMember(const Document& d, uint32_t at, uint32_t end) {
    while (at < end && dead(d, at)) at = Tape::end(d, at + 1);
    return at;
  }

  // Finds the duplicate keys of the large object at `at`, if it is one.
  static void settle(const Document& d, uint32_t at) {
    if (tagOf(d.tape_.data[at]) == kLargeObject) settleLarge(d, at);
  }
  static void settleLarge(const Document& d, uint32_t at);
  // Writes the value at `at` (in writer.cc).
  static void write(Node node, std::string& out, const WriteOptions& options);
};

}  // namespace tavix::json
