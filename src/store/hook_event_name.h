#pragma once
// The closed list of the client's hook event names that the program gives a
// meaning to. Names match exactly: case-sensitive, no trimming.

#include <optional>
#include <string_view>

namespace tavix {

enum class HookEventName { prompt, tool, batch, display, stop, failure };

// The case for a raw value, or nothing for any other text.
std::optional<HookEventName> hookEventNameFromRaw(std::string_view raw);
// "UserPromptSubmit", "PostToolUse", "PostToolBatch", "MessageDisplay", "Stop", "StopFailure".
std::string_view rawValue(HookEventName name);

}  // namespace tavix
