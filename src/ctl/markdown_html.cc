#include "ctl/markdown_html.h"

#include <md4c.h>

#include <vector>

namespace tavix::MarkdownHtml {
namespace {

// GitHub's dialect (tables, strikethrough, task lists, addresses written out
// as links) with raw HTML never recognised: markup typed into a text stays
// the characters typed.
constexpr unsigned kFlags = MD_DIALECT_GITHUB | MD_FLAG_NOHTML;

// An attribute's text as it stands in the source (its entities as typed).
std::string attributeText(const MD_ATTRIBUTE& attribute) {
  return std::string(attribute.text, attribute.size);
}

class Renderer {
 public:
  Renderer(std::string_view source, std::string& out, const TextWriter& text)
      : source_(source), out_(out), text_(text) {}

  bool run() {
    MD_PARSER parser{};
    parser.flags = kFlags;
    parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* self) {
      static_cast<Renderer*>(self)->enterBlock(type, detail);
      return 0;
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void*, void* self) {
      static_cast<Renderer*>(self)->leave(closingBlock(type));
      return 0;
    };
    parser.enter_span = [](MD_SPANTYPE type, void* detail, void* self) {
      static_cast<Renderer*>(self)->enterSpan(type, detail);
      return 0;
    };
    parser.leave_span = [](MD_SPANTYPE type, void*, void* self) {
      static_cast<Renderer*>(self)->leaveSpan(type);
      return 0;
    };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
      static_cast<Renderer*>(self)->text(type, std::string_view(text, size));
      return 0;
    };
    const size_t start = out_.size();
    if (md_parse(source_.data(), static_cast<MD_SIZE>(source_.size()), &parser, this) != 0) {
      out_.resize(start);
      return false;
    }
    return true;
  }

 private:
  // The closing markup of a block, "" for none.
  static const char* closingBlock(MD_BLOCKTYPE type) {
    switch (type) {
      case MD_BLOCK_DOC: return "</div>";
      case MD_BLOCK_QUOTE: return "</blockquote>\n";
      case MD_BLOCK_UL: return "</ul>\n";
      case MD_BLOCK_OL: return "</ol>\n";
      case MD_BLOCK_LI: return "</li>\n";
      case MD_BLOCK_HR: return "";
      case MD_BLOCK_H: return "</p>\n";
      case MD_BLOCK_CODE: return "</code></pre>\n";
      case MD_BLOCK_HTML: return "</div>\n";
      case MD_BLOCK_P: return "</p>\n";
      case MD_BLOCK_TABLE: return "</table></div>\n";
      case MD_BLOCK_THEAD: return "</thead>";
      case MD_BLOCK_TBODY: return "</tbody>";
      case MD_BLOCK_TR: return "</tr>\n";
      case MD_BLOCK_TH: return "</th>";
      case MD_BLOCK_TD: return "</td>";
    }
    return "";
  }

  // Opens an element, or only counts it when the nesting is already as deep
  // as the page shows: its text is then shown in the element around it.
  void enter(const std::string& opening, const char* closing) {
    bool shown = open_ < kDeepestNesting || opening.starts_with("<div class=\"md\"");
    if (shown) {
      ++open_;
      out_ += opening;
    }
    stack_.push_back(shown ? closing : nullptr);
  }
  void leave(const char*) {
    const char* closing = stack_.back();
    stack_.pop_back();
    if (closing) {
      --open_;
      out_ += closing;
    }
  }

  void enterBlock(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_DOC: enter("<div class=\"md\">", closingBlock(type)); return;
      case MD_BLOCK_QUOTE: enter("<blockquote>", closingBlock(type)); return;
      case MD_BLOCK_UL: enter("<ul>", closingBlock(type)); return;
      case MD_BLOCK_OL: {
        unsigned start = static_cast<const MD_BLOCK_OL_DETAIL*>(detail)->start;
        enter(start == 1 ? std::string("<ol>") : "<ol start=\"" + std::to_string(start) + "\">", closingBlock(type));
        return;
      }
      case MD_BLOCK_LI: {
        const auto* item = static_cast<const MD_BLOCK_LI_DETAIL*>(detail);
        enter("<li>", closingBlock(type));
        if (item->is_task) out_ += item->task_mark == ' ' ? "\u2610 " : "\u2611 ";
        return;
      }
      case MD_BLOCK_HR:
        // A rule has no content and no closing markup.
        stack_.push_back(nullptr);
        if (open_ < kDeepestNesting) out_ += "<hr>\n";
        return;
      case MD_BLOCK_H: {
        unsigned level = static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level;
        enter("<p class=\"h h" + std::to_string(level < 1 ? 1 : level > 6 ? 6 : level) + "\">", closingBlock(type));
        return;
      }
      case MD_BLOCK_CODE: enter("<pre><code>", closingBlock(type)); return;
      case MD_BLOCK_HTML: enter("<div class=\"text\">", closingBlock(type)); return;
      case MD_BLOCK_P: enter("<p>", closingBlock(type)); return;
      case MD_BLOCK_TABLE: enter("<div class=\"table\"><table>", closingBlock(type)); return;
      case MD_BLOCK_THEAD: enter("<thead>", closingBlock(type)); return;
      case MD_BLOCK_TBODY: enter("<tbody>", closingBlock(type)); return;
      case MD_BLOCK_TR: enter("<tr>", closingBlock(type)); return;
      case MD_BLOCK_TH: enter("<th>", closingBlock(type)); return;
      case MD_BLOCK_TD: enter("<td>", closingBlock(type)); return;
    }
    stack_.push_back(nullptr);
  }

  void enterSpan(MD_SPANTYPE type, void* detail) {
    switch (type) {
      case MD_SPAN_EM: enter("<em>", "</em>"); return;
      case MD_SPAN_STRONG: enter("<strong>", "</strong>"); return;
      case MD_SPAN_CODE: enter("<code>", "</code>"); return;
      case MD_SPAN_DEL: enter("<del>", "</del>"); return;
      case MD_SPAN_LATEXMATH:
      case MD_SPAN_LATEXMATH_DISPLAY: enter("<code>", "</code>"); return;
      case MD_SPAN_A:
        // The link's text, then its address as text: nothing to follow.
        links_.push_back({attributeText(static_cast<const MD_SPAN_A_DETAIL*>(detail)->href), {}, false});
        enter("<span class=\"link\">", "</span>");
        return;
      case MD_SPAN_IMG:
        // An image is its description and its address: nothing is loaded.
        links_.push_back({attributeText(static_cast<const MD_SPAN_IMG_DETAIL*>(detail)->src), {}, true});
        enter("<span class=\"image\">", "</span>");
        out_ += "[image: ";
        return;
      default: stack_.push_back(nullptr); return;
    }
  }

  void leaveSpan(MD_SPANTYPE type) {
    if (type != MD_SPAN_A && type != MD_SPAN_IMG) {
      leave(nullptr);
      return;
    }
    Link link = std::move(links_.back());
    links_.pop_back();
    if (link.image) out_ += "]";
    leave(nullptr);
    // An address written out as a link shows once.
    std::string_view address = link.address;
    std::string_view shown = link.text;
    bool same = address == shown || (address.starts_with("mailto:") && address.substr(7) == shown) ||
                (address.starts_with("http://") && address.substr(7) == shown);
    if (!address.empty() && !same) {
      out_ += " <span class=\"address\">(";
      text_(out_, address);
      out_ += ")</span>";
    }
  }

  void text(MD_TEXTTYPE type, std::string_view piece) {
    for (Link& link : links_) {
      if (link.text.size() < 4096) link.text.append(piece);
    }
    switch (type) {
      // A NUL byte, shown as the page shows every control character.
      case MD_TEXT_NULLCHAR: out_ += "<span class=\"ctl\">\u2400</span>"; return;
      case MD_TEXT_BR: out_ += "<br>"; return;
      case MD_TEXT_SOFTBR: out_ += "\n"; return;
      default: text_(out_, piece); return;
    }
  }

  struct Link {
    std::string address;  // a copy: the parser's attribute may not outlive the call
    std::string text;
    bool image;
  };

  std::string_view source_;
  std::string& out_;
  const TextWriter& text_;
  std::vector<const char*> stack_;  // each open element's closing markup, or nullptr when not shown
  std::vector<Link> links_;
  int open_ = 0;  // elements shown and still open
};

}  // namespace

bool render(std::string_view source, std::string& out, const TextWriter& text) {
  return Renderer(source, out, text).run();
}

}  // namespace tavix::MarkdownHtml
