// The page of a conversation from any event file: whatever bytes the file
// holds, the page is UTF-8 and every tag in it is one of the page's own, with
// the page's own attributes; captured bytes never become markup. The same
// bytes as Markdown (the way prompts and the assistant's words are shown)
// make only the page's own elements too, each one closed.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "ctl/conversation_page.h"
#include "ctl/markdown_html.h"
#include "text/unicode_text.h"

namespace {

bool oneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

// Checks every tag outside the style sheet; aborts at the first stranger.
void checkMarkup(std::string_view page) {
  size_t styleStart = page.find("<style>");
  size_t styleEnd = page.find("</style>");
  if (styleStart == std::string_view::npos || styleEnd == std::string_view::npos) std::abort();
  for (size_t at = page.find('<'); at != std::string_view::npos; at = page.find('<', at + 1)) {
    if (at > styleStart && at < styleEnd) continue;
    size_t end = page.find('>', at);
    if (end == std::string_view::npos) std::abort();
    std::string_view tag = page.substr(at + 1, end - at - 1);
    if (tag == "!DOCTYPE html") continue;
    if (!tag.empty() && tag.front() == '/') tag.remove_prefix(1);
    size_t space = tag.find(' ');
    std::string_view name = tag.substr(0, space);
    if (!oneOf(name, {"html", "head", "meta", "title", "style", "body", "div", "header", "h1", "h2", "p", "time",
                      "nav", "ol", "li", "a", "main", "section", "span", "details", "summary", "dl", "dt", "dd",
                      "ul", "br", "strong", "em", "code", "pre", "blockquote", "table", "thead", "tbody", "tr", "th",
                      "td", "hr", "del", "mark"})) {
      std::abort();
    }
    // Attributes: name="value", the value without a quotation mark.
    std::string_view rest = space == std::string_view::npos ? std::string_view() : tag.substr(space + 1);
    while (!rest.empty()) {
      size_t equals = rest.find("=\"");
      if (equals == std::string_view::npos) std::abort();
      std::string_view attribute = rest.substr(0, equals);
      if (!oneOf(attribute, {"lang", "charset", "http-equiv", "content", "name", "class", "datetime", "title", "href", "id",
                             "start"})) {
        std::abort();
      }
      size_t close = rest.find('"', equals + 2);
      if (close == std::string_view::npos) std::abort();
      rest.remove_prefix(close + 1);
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The bytes as the one event file of a folder of its own, read as the
  // command reads it: through the folder's descriptor.
  static const std::string folder = [] {
    char name[] = "/tmp/page_fuzz.XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    return std::string(name);
  }();
  static const std::string file = std::string(64, 'a') + ".jsonl";
  int fd = open((folder + "/" + file).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (size_t written = 0; written < size;) {
    ssize_t n = write(fd, data + written, size - written);
    if (n <= 0) std::abort();
    written += static_cast<size_t>(n);
  }
  close(fd);

  tavix::CapturedEvents::FolderReader events = tavix::CapturedEvents::FolderReader::openIfPresent(folder);
  std::optional<tavix::CapturedEvents::ItemState> state = events.state(file);
  if (!state) std::abort();
  tavix::ConversationPage::Options options;
  options.longestText = 50;  // small, so that cutting is reached often
  std::string page;
  tavix::ConversationPage::write(events,
                                 {{tavix::CapturedEvents::conversation(events, file, *state), "aaaaaaaa",
                                   std::string(reinterpret_cast<const char*>(data), size < 40 ? size : 40)}},
                                 options, [&](std::string_view piece) { page.append(piece); });
  if (!tavix::text::isValidUtf8(page)) std::abort();
  checkMarkup(page);

  // The bytes as Markdown: only our elements, as many closed as opened.
  std::string source = tavix::text::repairUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string markdown = "<style></style>";
  if (!tavix::MarkdownHtml::render(source, markdown, [](std::string& out, std::string_view piece) {
        tavix::ConversationPage::appendText(out, piece);
      })) {
    std::abort();
  }
  if (!tavix::text::isValidUtf8(markdown)) std::abort();
  checkMarkup(markdown);
  size_t opened = 0, closed = 0;
  for (size_t at = markdown.find('<'); at != std::string::npos; at = markdown.find('<', at + 1)) {
    std::string_view tag = std::string_view(markdown).substr(at + 1);
    if (tag.starts_with("/")) {
      ++closed;
    } else if (!tag.starts_with("br>") && !tag.starts_with("hr>") && !tag.starts_with("style>")) {
      ++opened;
    }
  }
  if (opened + 1 != closed) std::abort();  // the style element's closing tag counted too
  return 0;
}
