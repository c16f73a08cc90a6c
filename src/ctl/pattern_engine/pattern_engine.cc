/*
 * Wraps RE2 in C functions. tavix_pattern_new builds an object even for an invalid pattern and
 * returns nullptr only when construction throws. Callers then check tavix_pattern_ok, read
 * tavix_pattern_error, search with tavix_pattern_search and free with tavix_pattern_delete. RE2's
 * own error logging is off, so only the returned message reports errors.
 */
#include "ctl/pattern_engine/pattern_engine.h"

#include <cstring>
#include <new>
#include <string>

#include "re2/re2.h"

struct tavix_pattern {
  tavix_pattern(const char* text, size_t size, bool ignoreCase) : re(re2::StringPiece(text, size), options(ignoreCase)) {}
  static re2::RE2::Options options(bool ignoreCase) {
    re2::RE2::Options options;
    options.set_case_sensitive(!ignoreCase);
    options.set_log_errors(false);
    return options;
  }
  re2::RE2 re;
};

extern "C" {

tavix_pattern* tavix_pattern_new(const char* text, size_t size, int ignore_case) {
  try {
    return new tavix_pattern(text, size, ignore_case != 0);
  } catch (...) {
    return nullptr;
  }
}

void tavix_pattern_delete(tavix_pattern* pattern) { delete pattern; }

int tavix_pattern_ok(const tavix_pattern* pattern) { return pattern->re.ok() ? 1 : 0; }

size_t tavix_pattern_error(const tavix_pattern* pattern, char* out, size_t capacity) {
  const std::string& error = pattern->re.error();
  // Nothing is NUL-terminated. A 40-byte message with capacity 16 copies 16 bytes and answers 40.
  if (capacity > 0) std::memcpy(out, error.data(), error.size() < capacity ? error.size() : capacity);
  return error.size();
}

int tavix_pattern_search(const tavix_pattern* pattern, const char* text, size_t size) {
  try {
    return re2::RE2::PartialMatch(re2::StringPiece(text, size), pattern->re) ? 1 : 0;
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
