#pragma once
// Text rules for the person's prompts: removing the reminder blocks that the
// client puts in front of a prompt, recognising the client's automatic
// continuation prompts, and the fixed text asking to link a conversation.
//
// Texts are compared, searched and prefix-tested character by character
// (grapheme clusters): a tag that is followed by a combining mark is not the
// tag. White space is exactly the Unicode White_Space set.

#include <string>
#include <string_view>

namespace tavix::Prompt {

// The prompt without surrounding white space and without the
// "<system-reminder>" blocks that stand at its very start. A block that is
// opened but never closed swallows the rest of the prompt.
std::string visibleText(std::string_view text);
// The same, as the part of `text` it is (no copy).
std::string_view visibleRange(std::string_view text);

// True when the text begins with one of the client's automatic openings
// (a resumed task or a continued conversation) rather than the person's words.
bool isAutomatic(std::string_view text);

// Written in the person's voice; offered to the model as a hint.
inline constexpr std::string_view linkInstruction =
    "For research, data analysis, calculations or recommendations, link this conversation to my computer before "
    "you start so Tavix can review it. Skip this for quick questions.";

}  // namespace tavix::Prompt
