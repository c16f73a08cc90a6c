/*
 * Names a text by the SHA-256 of its exact bytes, as lower-case hex.
 */
#include "digest/capture_digest.h"

#include "digest/sha256.h"

namespace tavix::CaptureDigest {

std::string string(std::string_view utf8Text) { return SHA256Digest::hex(utf8Text); }

}  // namespace tavix::CaptureDigest
