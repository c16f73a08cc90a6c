#include "store/prompt.h"

#include <string>
#include <string_view>

#include "digest/sha256.h"
#include "text/unicode_text.h"
#include "store/hook_capture_store.h"

namespace tavix {
namespace {

constexpr std::string_view kReminderOpen = "<system-reminder>";
constexpr std::string_view kReminderClose = "</system-reminder>";

constexpr std::string_view kAutomaticOpenings[] = {
    "Continue with the task described in the conversation",
    "This session is being continued from a previous conversation",
};

}  // namespace

std::string_view Prompt::visibleRange(std::string_view text) {
  const std::string_view trimmed = text::trimWhiteSpace(text);
  // One walk from the start: each block's end is searched from where the
  // block begins, and grapheme boundaries are answered by one segmentation
  // of the whole text. (A boundary inside what is left after a block is the
  // same in the whole text: what is left starts with "<" after white space,
  // and no rule joins across either.)
  text::GraphemeBoundaries boundaries(trimmed);
  size_t start = 0;
  // Only blocks at the very start go, one after another. The first closing
  // tag ends a block even when another opening tag stands inside it.
  while (boundaries.continuesWith(start, kReminderOpen)) {
    const size_t close = boundaries.find(kReminderClose, start);
    if (close == std::string_view::npos) return std::string_view();
    const size_t after = close + kReminderClose.size();
    // The end was trimmed already; only white space at the front goes.
    const std::string_view rest = text::trimWhiteSpace(trimmed.substr(after));
    start = static_cast<size_t>(rest.data() - trimmed.data());
  }
  return trimmed.substr(start);
}

std::string Prompt::visibleText(std::string_view text) { return std::string(visibleRange(text)); }

bool Prompt::isAutomatic(std::string_view text) {
  for (std::string_view opening : kAutomaticOpenings) {
    if (text::startsWithAtBoundary(text, opening)) return true;
  }
  return false;
}

// The digest of the cleaned request with every run of white space made one
// space, so that spacing and line breaks do not change it. The joined text is
// hashed as it is made, span by span, and never held whole.
std::string HookCaptureStore::requestDigest(std::string_view request) {
  SHA256Digest::Hasher hasher;
  text::joinWhiteSpacePieces(Prompt::visibleRange(request), [&hasher](std::string_view span) { hasher.update(span); });
  return SHA256Digest::hex(hasher.finish());
}

}  // namespace tavix
