#pragma once
// The closed lists of names the client sends that the program gives a meaning
// to: the hook event names, and the three tools whose calls the store files.
// Names match exactly: case-sensitive, no trimming.

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace tavix {

enum class HookEventName { prompt, tool, batch, display, stop, failure };

// Every hook event name, in the order the tool's schema lists them.
inline constexpr std::array<std::pair<HookEventName, std::string_view>, 6> kHookEventNames{{
    {HookEventName::prompt, "UserPromptSubmit"},
    {HookEventName::tool, "PostToolUse"},
    {HookEventName::batch, "PostToolBatch"},
    {HookEventName::display, "MessageDisplay"},
    {HookEventName::stop, "Stop"},
    {HookEventName::failure, "StopFailure"},
}};

// The case for a raw value, or nothing for any other text.
std::optional<HookEventName> hookEventNameFromRaw(std::string_view raw);
// Its name in kHookEventNames.
std::string_view rawValue(HookEventName name);

// The tools a recording files a call of.
enum class CaptureTool { event, review, firstMessage };

// "capture_event", "submit_review", "capture_first_message": the name in the
// tool catalogue and in the event lines.
std::string_view toolName(CaptureTool tool);
// The tool of that name, or nothing.
std::optional<CaptureTool> captureToolFromName(std::string_view name);

}  // namespace tavix
