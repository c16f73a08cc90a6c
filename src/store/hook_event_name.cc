#include "store/hook_event_name.h"

#include <array>
#include <utility>

namespace tavix {
namespace {

constexpr std::array<std::pair<HookEventName, std::string_view>, 6> kNames{{
    {HookEventName::prompt, "UserPromptSubmit"},
    {HookEventName::tool, "PostToolUse"},
    {HookEventName::batch, "PostToolBatch"},
    {HookEventName::display, "MessageDisplay"},
    {HookEventName::stop, "Stop"},
    {HookEventName::failure, "StopFailure"},
}};

}  // namespace

std::optional<HookEventName> hookEventNameFromRaw(std::string_view raw) {
  for (const auto& [name, text] : kNames) {
    if (text == raw) return name;
  }
  return std::nullopt;
}

std::string_view rawValue(HookEventName name) {
  for (const auto& [candidate, text] : kNames) {
    if (candidate == name) return text;
  }
  return {};
}

}  // namespace tavix
