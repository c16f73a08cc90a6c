#pragma once
// The request lines that prompt_review_bench times and
// prompt_review_counts_bench counts: an 8,000,000-byte prompt, an
// 8,000,000-byte review, and a plain tool event of a given size (see
// prompt_review_bench.cc for what each holds), each with the text the
// receiver digests.

#include <stdexcept>
#include <string>
#include <vector>

namespace tavix::bench {

constexpr size_t kLineSize = 8'000'000;  // LF excluded: the receiver's largest line

struct Line {
  std::string json;    // the request line, LF excluded
  std::string text;    // the text the receiver digests (for the prompt, before
                       // its runs of white space are joined, which makes it
                       // a byte shorter per sentence)
  std::string reply;   // a piece of the expected reply
};

// Appends the prompt's text, JSON-escaped in `json` and as it reads in
// `text`, until `json` is `size` bytes long with `tail` after it.
inline void fillWithText(std::string& json, std::string& text, const std::string& tail, size_t size) {
  const std::string raw = "Please look at the parser: it fails on \"quoted\" keys and caf\xC3\xA9 names \xE2\x80\x94 "
                          "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E too \xF0\x9F\x98\x80.\n\tThen run the tests again. ";
  const std::string escaped = "Please look at the parser: it fails on \\\"quoted\\\" keys and caf\xC3\xA9 names \xE2\x80\x94 "
                              "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E too \xF0\x9F\x98\x80.\\n\\tThen run the tests again. ";
  if (json.size() + tail.size() > size) throw std::logic_error("a line's fixed parts are too long");
  while (json.size() + escaped.size() + tail.size() <= size) {
    json += escaped;
    text += raw;
  }
  const size_t pad = size - json.size() - tail.size();
  json.append(pad, 'x');
  text.append(pad, 'x');
  json += tail;
}

inline Line promptLine() {
  Line line;
  line.json = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"capture_event","arguments":{)"
              R"("tavix_session_key":"prompt-session","hook_event_name":"UserPromptSubmit",)"
              R"("session_id":"0b6f2c0e-3a51-4f0e-9d7c-1f2e3d4c5b6a","prompt_id":"p1","prompt":")";
  fillWithText(line.json, line.text, "\"}}}", kLineSize);
  line.reply = R"(\"continue\":true)";
  return line;
}

inline Line toolLine(size_t size) {
  Line line;
  line.json = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"capture_event","arguments":{)"
              R"("tavix_session_key":"tool-session","hook_event_name":"PostToolUse",)"
              R"("session_id":"0b6f2c0e-3a51-4f0e-9d7c-1f2e3d4c5b6a","tool_name":"Bash",)"
              R"("tool_input":{"command":"cat notes.txt"},"tool_response":{"stdout":")";
  fillWithText(line.json, line.text, "\"}}}}", size);
  line.reply = R"(\"continue\":true)";
  return line;
}

inline Line reviewLine() {
  constexpr int kTexts = 22, kMarks = 119'999;
  const std::string mark = "\xCC\x81", escapedMark = "\\u0301";
  // Where each text goes: request, answer, then 20 context entries.
  std::vector<std::string> before = {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"submit_review","arguments":{"request":")",
                                     R"(","answer":")"};
  for (int i = 0; i < 20; ++i) {
    before.push_back(std::string(i == 0 ? R"(","context":[)" : R"("},)") + R"({"role":")" +
                     (i % 2 ? "assistant" : "user") + R"(","text":")");
  }
  const std::string tail = R"("}]}}})";
  size_t base = tail.size();
  for (const std::string& part : before) base += part.size() + 1 + kMarks * mark.size();
  // Each accent written escaped adds four bytes.
  const size_t escapes = (kLineSize - base) / (escapedMark.size() - mark.size());
  Line line;
  line.json.reserve(kLineSize);
  const std::string text = "a" + [&] {
    std::string marks;
    for (int k = 0; k < kMarks; ++k) marks += mark;
    return marks;
  }();
  for (int t = 0; t < kTexts; ++t) {
    const size_t escaped = escapes / kTexts + (static_cast<size_t>(t) < escapes % kTexts);
    line.json += before[static_cast<size_t>(t)];
    line.json += 'a';
    for (size_t k = 0; k < escaped; ++k) line.json += escapedMark;
    for (size_t k = escaped; k < kMarks; ++k) line.json += mark;
  }
  line.json += tail;
  // The digest text: the three members with keys sorted, compact.
  line.text = R"({"answer":")" + text + R"(","context":[)";
  for (int i = 0; i < 20; ++i) {
    line.text += std::string(i ? "," : "") + R"({"role":")" + (i % 2 ? "assistant" : "user") + R"(","text":")" + text + "\"}";
  }
  line.text += R"(],"request":")" + text + "\"}";
  line.reply = "Sent to Tavix for a private review.";
  return line;
}

}  // namespace tavix::bench
