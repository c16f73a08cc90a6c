// Any bytes through the secret scanner: it never crashes, and what it finds
// lies in the text, in order, each span non-empty and after the last, with a
// rule name; a masked secret is never longer than four characters and "…".
// The same text scanned with an offset, or after spaces, finds the same
// spans moved.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/secret_scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<tavix::CaptureCtl::SecretMatch> found = tavix::CaptureCtl::findSecrets(text);
  size_t last = 0;
  for (const auto& match : found) {
    if (match.begin < last || match.end <= match.begin || match.end > size || match.rule.empty()) std::abort();
    last = match.end;
    const std::string masked = tavix::CaptureCtl::maskedSecret(text.substr(match.begin, match.end - match.begin));
    if (masked.size() > 4 * 4 + 3 || !masked.ends_with("\xE2\x80\xA6")) std::abort();
  }
  std::vector<tavix::CaptureCtl::SecretMatch> appended = {{0, 1, "before"}};
  tavix::CaptureCtl::findSecrets(text, appended, 7);
  if (appended.size() != found.size() + 1) std::abort();
  for (size_t i = 0; i < found.size(); ++i) {
    const auto& moved = appended[i + 1];
    if (moved.begin != found[i].begin + 7 || moved.end != found[i].end + 7 || moved.rule != found[i].rule) std::abort();
  }
  // Spaces in front change no rule's answer, only where the text falls in
  // the scanner's blocks of sixteen.
  const std::string shifted = "       " + std::string(text);
  const std::vector<tavix::CaptureCtl::SecretMatch> again = tavix::CaptureCtl::findSecrets(shifted);
  if (again.size() != found.size()) std::abort();
  for (size_t i = 0; i < found.size(); ++i) {
    if (again[i].begin != found[i].begin + 7 || again[i].end != found[i].end + 7 || again[i].rule != found[i].rule) {
      std::abort();
    }
  }
  return 0;
}
