#pragma once
// Text laid out for people by tavix-capturectl: help wrapped to the
// terminal, byte counts, and how near one word is to another.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavix::CaptureCtl {

// Help text re-wrapped to `width` columns: a line that is too long breaks
// between words, and its continuation lines start under its description
// column (or its own indentation).
std::string wrapText(std::string_view text, size_t width);

// A byte count for people: "812 bytes", "3.4 KB", "12.0 MB".
std::string byteSize(int64_t bytes);

// The edit distance between two words, for "did you mean".
size_t editDistance(std::string_view a, std::string_view b);

}  // namespace tavix::CaptureCtl
