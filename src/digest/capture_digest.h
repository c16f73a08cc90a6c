#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavix {

// Digest strings: the names by which the store and the review validation
// identify and compare texts.
namespace CaptureDigest {

// The length of every digest string.
constexpr size_t kLength = 64;

// SHA-256 of the text's UTF-8 bytes exactly as given (no normalisation, no
// trimming, no terminator), as 64 lower-case hexadecimal characters.
std::string string(std::string_view utf8Text);

}  // namespace CaptureDigest
}  // namespace tavix
