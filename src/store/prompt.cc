#include "store/prompt.h"

#include <string>
#include <string_view>

#include "digest/capture_digest.h"
#include "platform/unicode_text.h"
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

std::string Prompt::visibleText(std::string_view text) {
  std::string current(text::trimWhiteSpace(text));
  // Only blocks at the very start go, one after another. The first closing
  // tag ends a block even when another opening tag stands inside it.
  while (text::startsWithAtBoundary(current, kReminderOpen)) {
    auto close = text::findAtBoundary(current, kReminderClose, 0);
    if (close == std::string::npos) return std::string();
    std::string_view rest = std::string_view(current).substr(close + kReminderClose.size());
    current = std::string(text::trimWhiteSpace(rest));
  }
  return current;
}

bool Prompt::isAutomatic(std::string_view text) {
  for (std::string_view opening : kAutomaticOpenings) {
    if (text::startsWithAtBoundary(text, opening)) return true;
  }
  return false;
}

// The digest of the cleaned request with every run of white space made one
// space, so that spacing and line breaks do not change it.
std::string HookCaptureStore::requestDigest(std::string_view request) {
  std::string cleaned = Prompt::visibleText(request);
  std::string joined;
  joined.reserve(cleaned.size());
  for (const auto& word : text::splitWhiteSpace(cleaned)) {
    if (std::string_view(word).empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return CaptureDigest::string(joined);
}

}  // namespace tavix
