#pragma once
// Markdown (the assistant's text, a person's prompt) as HTML of the page's
// own few elements, through md4c's parser and a renderer of ours.
//
// What the text holds stays text: raw HTML is not recognised (it shows as
// the characters typed), an image shows as its description and address, a
// link as its text and its address, never as an element that loads or leads
// anywhere. Emphasis, code spans, fenced and indented code, lists, headings,
// block quotes, tables, strikethrough and rules are shown as such, nested at
// most kDeepestNesting deep (deeper ones show their text only).

#include <functional>
#include <string>
#include <string_view>

namespace tavix::MarkdownHtml {

inline constexpr int kDeepestNesting = 16;

// Appends a piece of text as HTML text (escaped). The pieces are parts of
// the source passed to render (a caller can tell where each stands by its
// address), except for a link's or an image's address, which is a copy.
using TextWriter = std::function<void(std::string& out, std::string_view piece)>;

// Appends the Markdown `source` (valid UTF-8) as HTML to `out`, in a
// <div class="md">. Answers false (having appended nothing) when the parser
// failed, which it does only when memory runs out.
bool render(std::string_view source, std::string& out, const TextWriter& text);

}  // namespace tavix::MarkdownHtml
