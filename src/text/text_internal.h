#pragma once
// The byte-level UTF-8 helpers and the ICU character break iterator that the
// text files share (not for use outside src/text).

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavix::text::internal {

inline constexpr uint64_t kHighBits = 0x8080808080808080ULL;

inline bool isAscii(char c) { return static_cast<unsigned char>(c) < 0x80; }
inline bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
inline bool isCrLf(char a, char b) { return a == '\r' && b == '\n'; }

// The number of ASCII bytes at the start of [p, p + n), eight at a time.
inline size_t asciiRun(const char* p, size_t n) {
  size_t i = 0;
  while (i + 8 <= n) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & kHighBits) break;
    i += 8;
  }
  while (i < n && isAscii(p[i])) ++i;
  return i;
}

// Decodes the code point starting at t[i] and moves i past it. Ill-formed
// bytes decode as U+FFFD, never reading past the end.
inline char32_t decodeNext(std::string_view t, size_t& i) {
  unsigned char lead = static_cast<unsigned char>(t[i]);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  UChar32 c;
  int32_t at = 0;
  std::string_view rest = t.substr(i, 4);
  U8_NEXT(rest.data(), at, static_cast<int32_t>(rest.size()), c);
  i += static_cast<size_t>(at);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

// Decodes the code point that ends just before t[end] and moves end to its
// start.
inline char32_t decodePrevious(std::string_view t, size_t& end) {
  unsigned char last = static_cast<unsigned char>(t[end - 1]);
  if (last < 0x80) {
    --end;
    return last;
  }
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && isContinuation(t[start])) --start;
  size_t i = start;
  char32_t c = decodeNext(t, i);
  if (i != end) {  // ill-formed: step back one byte only
    end -= 1;
    return 0xFFFD;
  }
  end = start;
  return c;
}

inline bool allAscii(std::string_view t) { return asciiRun(t.data(), t.size()) == t.size(); }

// ---------------------------------------------------------------------------
// ICU's character break iterator: one prototype per process, made on first
// use, and one clone per thread (break iterators keep position state). A text
// segmented while the thread's clone is already in use (a GraphemeBoundaries
// kept alive across other calls) gets a clone of its own.

inline const icu::BreakIterator& prototypeIterator() {
  static const icu::BreakIterator* const prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::BreakIterator* made = icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status);
    if (U_FAILURE(status) || made == nullptr) {
      throw std::runtime_error(std::string("ICU character break iterator unavailable: ") + u_errorName(status));
    }
    return made;
  }();
  return *prototype;
}

inline std::unique_ptr<icu::BreakIterator> cloneIterator() {
  std::unique_ptr<icu::BreakIterator> made(prototypeIterator().clone());
  if (!made) throw std::runtime_error("ICU character break iterator could not be cloned");
  return made;
}

struct ThreadIterator {
  std::unique_ptr<icu::BreakIterator> iterator = cloneIterator();
  bool inUse = false;
};

inline ThreadIterator& threadIterator() {
  thread_local ThreadIterator shared;
  return shared;
}

// Points a break iterator at the bytes (no copy: a UTF-8 UText reads them in
// place, and its indexes are byte offsets).
class IcuText {
 public:
  explicit IcuText(std::string_view bytes) {
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) throw std::length_error("text too long for grapheme segmentation");
    ThreadIterator& shared = threadIterator();
    if (shared.inUse) {
      own_ = cloneIterator();
      iterator_ = own_.get();
    } else {
      shared.inUse = true;
      iterator_ = shared.iterator.get();
    }
    UErrorCode status = U_ZERO_ERROR;
    utext_openUTF8(&text_, bytes.data(), static_cast<int64_t>(bytes.size()), &status);
    iterator_->setText(&text_, status);
    if (U_FAILURE(status)) {
      release();
      throw std::runtime_error(std::string("ICU could not segment a text: ") + u_errorName(status));
    }
  }
  ~IcuText() { release(); }
  IcuText(const IcuText&) = delete;
  IcuText& operator=(const IcuText&) = delete;
  icu::BreakIterator* operator->() { return iterator_; }

 private:
  void release() {
    utext_close(&text_);
    if (!own_) threadIterator().inUse = false;
  }
  std::unique_ptr<icu::BreakIterator> own_;
  icu::BreakIterator* iterator_ = nullptr;
  UText text_ = UTEXT_INITIALIZER;
};

}  // namespace tavix::text::internal
