/*
 * Wraps the pattern engine's C interface so the compiled pattern is freed by the unique_ptr
 * deleter. The constructor turns a null handle or a failed compile into exceptions, and foundIn
 * searches a text with the compiled pattern.
 */
#include "ctl/text_pattern.h"

#include <new>
#include <stdexcept>
#include <string>

namespace tavix::CaptureCtl {

TextPattern::TextPattern(std::string_view expression, bool ignoreCase)
    : pattern_(tavix_pattern_new(expression.data(), expression.size(), ignoreCase ? 1 : 0)) {
  if (!pattern_) throw std::bad_alloc();
  if (!tavix_pattern_ok(pattern_.get())) {
    // The error text is read in two calls: the first call's result sizes the string, and the
    // second call fills it.
    std::string error(tavix_pattern_error(pattern_.get(), nullptr, 0), '\0');
    tavix_pattern_error(pattern_.get(), error.data(), error.size());
    throw std::invalid_argument(error);
  }
}

bool TextPattern::foundIn(std::string_view text) const {
  int found = tavix_pattern_search(pattern_.get(), text.data(), text.size());
  // A negative result is treated as the engine running out of memory. 1 means found, and any other
  // value means not found.
  if (found < 0) throw std::bad_alloc();
  return found == 1;
}

}  // namespace tavix::CaptureCtl
