/*
 * Converts hook event names and capture tools to and from their exact client text. Each conversion
 * is a linear search of a small constant table: the hook table from the header or the tool table
 * below. All four functions share the two templates here.
 */
#include "store/hook_event_name.h"

namespace tavix {
namespace {

constexpr std::array<std::pair<CaptureTool, std::string_view>, 3> kToolNames{{
    {CaptureTool::event, "capture_event"},
    {CaptureTool::review, "submit_review"},
    {CaptureTool::firstMessage, "capture_first_message"},
}};

// The text of a case in one of the tables above, and the case of a text.
template <class Name, size_t N>
std::string_view textOf(const std::array<std::pair<Name, std::string_view>, N>& table, Name name) {
  for (const auto& [candidate, text] : table) {
    if (candidate == name) return text;
  }
  // Only reached for a case missing from its table. The caller then gets empty text, which matches
  // no entry when read back.
  return {};
}
template <class Name, size_t N>
std::optional<Name> caseOf(const std::array<std::pair<Name, std::string_view>, N>& table, std::string_view raw) {
  for (const auto& [name, text] : table) {
    // Texts match byte for byte, so a different letter case or added spaces find no case. The
    // first matching row wins.
    if (text == raw) return name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<HookEventName> hookEventNameFromRaw(std::string_view raw) { return caseOf(kHookEventNames, raw); }
std::string_view rawValue(HookEventName name) { return textOf(kHookEventNames, name); }
std::string_view toolName(CaptureTool tool) { return textOf(kToolNames, tool); }
std::optional<CaptureTool> captureToolFromName(std::string_view name) { return caseOf(kToolNames, name); }

}  // namespace tavix
