#pragma once
// A regular expression sought in texts, in time linear in the text whatever
// the pattern (RE2 syntax).

#include <memory>
#include <string_view>

#include "ctl/pattern_engine/pattern_engine.h"

namespace tavix::CaptureCtl {

class TextPattern {
 public:
  // Throws std::invalid_argument, with what is wrong, when `expression` is
  // not a regular expression; std::bad_alloc when memory runs out.
  TextPattern(std::string_view expression, bool ignoreCase);

  // Whether it matches anywhere in `text`.
  bool foundIn(std::string_view text) const;

 private:
  struct Delete {
    void operator()(tavix_pattern* pattern) const { tavix_pattern_delete(pattern); }
  };
  std::unique_ptr<tavix_pattern, Delete> pattern_;
};

}  // namespace tavix::CaptureCtl
