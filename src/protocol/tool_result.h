#pragma once
// The tool result of a tools/call and the hook output it carries, written as
// bytes straight into the reply: both have fixed shapes, so their members are
// written in sorted key order, and their texts escaped with "/" as "\/", as
// every reply is.

#include <optional>
#include <string>
#include <string_view>

namespace tavix::tool_result {

// Appends {"content":[{"text":<text>,"type":"text"}]}, with "isError": true
// after "content" when the result reports an error.
void write(std::string_view text, bool isError, std::string& out);

// The hook output of a capture_event call, as the text of its tool result
// (`out` replaced): {"continue":true} without an instruction; with one,
// {"decision":"block","reason":<instruction>}, or after a PostToolBatch
// (`batch`) {"hookSpecificOutput":{"additionalContext":<instruction>,
// "hookEventName":"PostToolBatch"}}.
void writeHookOutput(const std::optional<std::string>& instruction, bool batch, std::string& out);

}  // namespace tavix::tool_result
