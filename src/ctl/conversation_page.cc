#include "ctl/conversation_page.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "ctl/text_layout.h"
#include "ctl/times.h"
#include "ctl/captured_events.h"
#include "digest/sha256.h"
#include "platform/clock.h"
#include "json/json.h"
#include "text/unicode_text.h"
#include "store/prompt.h"

namespace tavix::ConversationPage {
namespace {

// Written out whenever this much of the page is waiting.
constexpr size_t kFlushBytes = 1 << 16;
// Texts, inputs and outputs longer than this are folded away (with their
// size in view) so that a conversation reads as a transcript.
constexpr size_t kFoldBytes = 1500;
constexpr size_t kFoldLines = 16;
// Nested objects are shown as fields this deep, and as JSON text below.
constexpr int kDeepestFields = 3;
// A value shows at most this many fields (all its levels together); the rest
// are counted.
constexpr size_t kMostFields = 200;

// The page's only style sheet. The content security policy allows exactly
// this text (by its digest), so neither a style element nor a style
// attribute that came from elsewhere would apply.
constexpr std::string_view kStyle = R"css(
:root{color-scheme:light dark;--bg:#fbfbfa;--fg:#1d1d1f;--muted:#5f6368;--line:#d9d9de;--card:#fff;
--prompt:#e8f0fe;--assistant:#f1f8e9;--tool:#f6f6f8;--fail:#fdecea;--failline:#d93025;--ask:#fff4d6;
--review:#f3e8fd;--raw:#fff8e1;--mark:#b3261e;--link:#1a5fb4}
@media (prefers-color-scheme:dark){:root{--bg:#161618;--fg:#e8e8ea;--muted:#a0a0a8;--line:#3a3a40;
--card:#1f1f23;--prompt:#1c2a44;--assistant:#1e2d1f;--tool:#25252a;--fail:#3d1d1b;--failline:#f28b82;
--ask:#3a3220;--review:#2f2340;--raw:#3a3421;--mark:#f28b82;--link:#8ab4f8}}
*{box-sizing:border-box}
html{-webkit-text-size-adjust:100%;text-size-adjust:100%}
body{margin:0;background:var(--bg);color:var(--fg);font:15px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
.page{max-width:72rem;margin:0 auto;padding:1rem}
h1{font-size:1.5rem;margin:.5rem 0}
h2{font-size:1.2rem;margin:0 0 .25rem;overflow-wrap:anywhere}
a{color:var(--link)}
.note,.meta{color:var(--muted);font-size:.9rem;margin:.25rem 0;overflow-wrap:anywhere}
.index ol{padding-left:1.5rem}
.index li{margin:.25rem 0;overflow-wrap:anywhere}
.conversation{margin:2rem 0;padding-top:1rem;border-top:2px solid var(--line)}
.events{list-style:none;margin:1rem 0;padding:0}
.event{margin:.6rem 0;padding:.6rem .8rem;border:1px solid var(--line);border-radius:.5rem;background:var(--card);break-inside:avoid-page}
.event.prompt{background:var(--prompt)}
.event.assistant,.event.stop{background:var(--assistant)}
.event.tool{background:var(--tool)}
.event.failure{background:var(--fail);border-color:var(--failline)}
.event.first{background:var(--ask)}
.event.review{background:var(--review)}
.event.raw{background:var(--raw)}
.head{display:flex;flex-wrap:wrap;gap:.25rem .75rem;align-items:baseline;margin-bottom:.3rem}
.kind{font-weight:600}
.head time{color:var(--muted);font-size:.85rem;font-variant-numeric:tabular-nums}
.badge{font-size:.8rem;padding:0 .4rem;border-radius:.3rem;border:1px solid currentColor;color:var(--mark)}
.text{white-space:pre-wrap;overflow-wrap:anywhere;margin:.2rem 0}
.mono,.fields .text{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:.85rem}
.block{margin:.35rem 0}
.label{font-size:.8rem;font-weight:600;color:var(--muted);text-transform:uppercase;letter-spacing:.04em}
details>summary{cursor:pointer;color:var(--muted);font-size:.85rem}
details[open]>summary{margin-bottom:.2rem}
.fields{display:grid;grid-template-columns:minmax(6rem,max-content) minmax(0,1fr);gap:.15rem .75rem;margin:.2rem 0}
.fields dt{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:.8rem;color:var(--muted);overflow-wrap:anywhere}
.fields dd{margin:0;min-width:0}
.fields .fields{border-left:2px solid var(--line);padding-left:.5rem}
.context{margin:.3rem 0;padding-left:.6rem;border-left:3px solid var(--line)}
.ctl,.bad{color:var(--mark);border:1px dotted currentColor;border-radius:.2rem;padding:0 .1rem;font-size:.8em}
.cut{color:var(--mark);font-size:.85rem;font-style:italic}
.empty{color:var(--muted);font-style:italic}
@media (max-width:40rem){body{font-size:14px}.page{padding:.6rem}.fields{grid-template-columns:minmax(0,1fr)}
.fields dt{margin-top:.3rem}.event{padding:.5rem .55rem}}
@media print{:root{--bg:#fff;--fg:#000;--card:#fff;--prompt:#fff;--assistant:#fff;--tool:#fff;--fail:#fff;--ask:#fff;
--review:#fff;--raw:#fff;--muted:#444;--line:#999}body{font-size:10pt}.page{max-width:none;padding:0}
.index a{color:inherit;text-decoration:none}details::details-content{content-visibility:visible;display:contents}
details>summary{list-style:none}.event{break-inside:auto}}
)css";

std::string base64(const uint8_t* bytes, size_t size) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    uint32_t n = static_cast<uint32_t>(bytes[i]) << 16;
    if (i + 1 < size) n |= static_cast<uint32_t>(bytes[i + 1]) << 8;
    if (i + 2 < size) n |= bytes[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < size ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < size ? alphabet[n & 63] : '=';
  }
  return out;
}

// Nothing may be loaded, run, framed, submitted or navigated to from the
// page; only its own style sheet applies.
std::string contentSecurityPolicy() {
  SHA256Digest::Digest digest = SHA256Digest::hash(kStyle);
  return "default-src 'none'; style-src 'sha256-" + base64(digest.data(), digest.size()) +
         "'; img-src 'none'; font-src 'none'; media-src 'none'; connect-src 'none'; script-src 'none'; "
         "object-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; manifest-src 'none'; "
         "base-uri 'none'; form-action 'none'";
}

// Characters that reorder the text around them (embeddings, overrides,
// isolates) or that are not characters at all.
bool isHiddenControl(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0xFFFE || c == 0xFFFF;
}

void appendCodePointMark(std::string& out, char32_t c) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "<span class=\"ctl\">U+%04X</span>", static_cast<unsigned>(c));
  out += buffer;
}

// Appends valid UTF-8 as HTML text (see appendText).
void appendValid(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain characters are copied whole.
    size_t run = i;
    while (run < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'' || c == 0x7F || c == 0xC2 ||
          c == 0xE2 || c == 0xEF) {
        if (c != '\n' && c != '\t') break;
      }
      ++run;
    }
    out.append(s, i, run - i);
    i = run;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '"': out += "&quot;"; ++i; continue;
      case '\'': out += "&#39;"; ++i; continue;
      default: break;
    }
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += '\n';  // a CR LF line break is one line break
      i += 2;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      // The control pictures: U+2400 + the control (U+2421 for DEL).
      char32_t picture = c == 0x7F ? 0x2421 : 0x2400 + c;
      out += "<span class=\"ctl\">";
      out += static_cast<char>(0xE0 | (picture >> 12));
      out += static_cast<char>(0x80 | ((picture >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (picture & 0x3F));
      out += "</span>";
      ++i;
      continue;
    }
    // A lead byte that may start a hidden control or U+FFFD.
    size_t start = i;
    char32_t code = text::nextCodePoint(s, i);
    if (isHiddenControl(code)) {
      appendCodePointMark(out, code);
    } else if (code == 0xFFFD) {
      out += "<span class=\"bad\">\xEF\xBF\xBD</span>";
    } else {
      out.append(s, start, i - start);
    }
  }
}

std::string withSeparators(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string plural(int64_t n, const char* one, const char* many) {
  return withSeparators(n) + " " + (n == 1 ? one : many);
}

// The offset of the local time zone at `at` as "+01:00", and its name.
std::string zoneDescription(double at) {
  time_t seconds = static_cast<time_t>(std::floor(at + clock::kReferenceOffset));
  tm parts{};
  if (localtime_r(&seconds, &parts) == nullptr) return "the local time zone";
  char name[32], offset[16];
  strftime(name, sizeof name, "%Z", &parts);
  strftime(offset, sizeof offset, "%z", &parts);
  std::string o = offset;
  if (o.size() == 5) o = o.substr(0, 3) + ":" + o.substr(3);
  std::string zone = name;
  const char* tz = std::getenv("TZ");
  std::string where = tz && *tz ? std::string(tz[0] == ':' ? tz + 1 : tz) : "";
  std::string out = where.empty() ? zone : where + ", " + zone;
  return out + " (UTC" + o + ")";
}

// Writes the page through the sink in pieces of about kFlushBytes.
class PageWriter {
 public:
  PageWriter(const Options& options, const Sink& sink) : options_(options), sink_(sink) {}

  void raw(std::string_view markup) {
    out_.append(markup);
    flushIfFull();
  }
  void put(std::string_view bytes) {
    appendText(out_, bytes);
    flushIfFull();
  }
  void flush() {
    if (!out_.empty()) sink_(out_);
    out_.clear();
  }

  void begin(const std::vector<Entry>& conversations) {
    raw("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"");
    raw(contentSecurityPolicy());
    raw("\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<meta name=\"color-scheme\" content=\"light dark\">\n<title>");
    if (conversations.size() == 1) {
      raw("Captured conversation ");
      put(conversations.front().name);
    } else {
      raw("Captured conversations");
    }
    raw("</title>\n<style>");
    raw(kStyle);
    raw("</style>\n</head>\n<body>\n<div class=\"page\">\n<header>\n<h1>What Tavix captured</h1>\n<p class=\"note\">");
    raw(conversations.size() == 1 ? "One conversation"
                                  : plural(static_cast<int64_t>(conversations.size()), "conversation",
                                           "conversations") + (conversations.size() > 1 ? ", newest first," : ""));
    raw(" from the capture folder ");
    put(options_.folder);
    raw(", as the receiver kept it. Made ");
    time(options_.now);
    raw(".</p>\n<p class=\"note\">Times are in the time zone of the computer that made this page: ");
    put(zoneDescription(options_.now));
    raw(". Point at a time to see it in UTC. Texts longer than ");
    raw(withSeparators(static_cast<int64_t>(options_.longestText)));
    raw(" characters are cut here; the capture folder keeps them whole.</p>\n</header>\n");
    if (conversations.size() > 1) {
      raw("<nav class=\"index\">\n<h2>Conversations</h2>\n<ol>\n");
      for (const Entry& entry : conversations) {
        const std::string& digest = entry.conversation.digest;
        raw("<li><a href=\"#c-");
        raw(digest.find_first_not_of("0123456789abcdef") == std::string::npos ? digest : "");
        raw("\">");
        put(entry.name);
        raw("</a>");
        if (!entry.label.empty()) {
          raw(": ");
          put(entry.label);
        }
        raw("</li>\n");
      }
      raw("</ol>\n</nav>\n");
    }
    raw("<main>\n");
  }

  void end() {
    raw("</main>\n</div>\n</body>\n</html>\n");
    flush();
  }

  int64_t conversation(const CapturedEvents::FolderReader& events, const Entry& entry) {
    const std::string& digest = entry.conversation.digest;
    raw("<section class=\"conversation\"");
    if (digest.find_first_not_of("0123456789abcdef") == std::string::npos) {
      raw(" id=\"c-");
      raw(digest);
      raw("\"");
    }
    raw(">\n<h2>Conversation ");
    put(entry.name);
    if (!entry.label.empty()) {
      raw(": ");
      put(entry.label);
    }
    raw("</h2>\n<p class=\"meta\">Digest <span class=\"mono\">");
    put(digest);
    raw("</span></p>\n<ol class=\"events\">\n");
    // Read as "events" reads it: opened by name in the folder held, without
    // following a link, from its start to its end as it is now.
    int64_t count = 0;
    CapturedEvents::EventCursor cursor;
    cursor.readNew(events, entry.conversation, [&](std::string_view line) {
      event(line);
      ++count;
    });
    endStrayLines();
    raw("</ol>\n<p class=\"meta\">");
    raw(plural(count, "event", "events"));
    if (cursor.insideLine()) raw(", and the start of one more that its writer did not finish");
    raw(".</p>\n</section>\n");
    return count;
  }

 private:
  void flushIfFull() {
    if (out_.size() >= kFlushBytes) flush();
  }

  void time(double at) {
    std::optional<std::string> iso = CaptureCtl::isoTime(at);
    if (!iso) {
      raw("<time>(unknown time)</time>");
      return;
    }
    raw("<time datetime=\"");
    raw(*iso);
    raw("\" title=\"");
    raw(*iso);
    raw("\">");
    put(CaptureCtl::localTime(at));
    raw("</time>");
  }

  // What one value may still show on the page: characters of text and
  // fields. Every value in a card (an input, an output, an error) has its own
  // allowance, so a card stays about as large as the page's limit on one text
  // whatever the value holds: a tool output that happens to be JSON of a
  // million elements shows as many fields as the allowance has, and the
  // count of the rest.
  struct Allowance {
    size_t characters;
    size_t fields = kMostFields;
  };

  Allowance allowance() const { return Allowance{options_.longestText}; }

  // A captured text, cut when it is longer than the allowance has left (the
  // page's limit for a text of its own).
  void longText(std::string_view bytes, const char* extraClass = nullptr, Allowance* left = nullptr) {
    Allowance own = allowance();
    Allowance& budget = left ? *left : own;
    raw(extraClass ? std::string("<div class=\"text ") + extraClass + "\">" : std::string("<div class=\"text\">"));
    std::string repaired;
    if (!text::isValidUtf8(bytes)) {
      repaired = text::repairUtf8(bytes);
      bytes = repaired;
    }
    if (!text::hasMoreGraphemesThan(bytes, budget.characters)) {
      budget.characters -= std::min(budget.characters, text::graphemeCountBound(bytes));
      appendValid(out_, bytes);
      raw("</div>");
      return;
    }
    size_t kept = text::graphemePrefixLength(bytes, budget.characters);
    budget.characters = 0;
    appendValid(out_, bytes.substr(0, kept));
    raw("</div><p class=\"cut\">… ");
    raw(plural(static_cast<int64_t>(text::graphemeCount(bytes.substr(kept))), "more character", "more characters"));
    raw(" not shown (the capture folder keeps the whole text)</p>");
    flushIfFull();
  }

  static size_t lineCount(std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) + 1; }

  // A string that holds a JSON object or array (hooks that fill their
  // arguments from templates send structured values that way) read into
  // `document`, whose root is then that value. The document is a tape of a
  // few bytes per value that points into the string, never a tree.
  bool structured(json::Node value, json::Document& document) {
    if (!value.isString()) return false;
    std::string_view s = value.asString();
    size_t first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || (s[first] != '{' && s[first] != '[')) return false;
    return reader_.read(s, document) && (document.root().isObject() || document.root().isArray());
  }

  // Says how many members of a value are not shown, folded.
  void notShown(size_t count, bool array) {
    raw("<p class=\"cut\">… ");
    raw(plural(static_cast<int64_t>(count), array ? "more element" : "more field",
               array ? "more elements" : "more fields"));
    raw(" not shown (the capture folder keeps them)</p>");
  }

  // Any JSON value: texts as text, objects and arrays as fields (to a depth,
  // and as many as the allowance has left), numbers and literals as written.
  void value(json::Node v, int depth, Allowance& left) {
    {
      HeldDocument inner(*this);
      if (structured(v, inner.document)) {
        value(inner.document.root(), depth, left);
        return;
      }
    }
    switch (v.kind()) {
      case json::Node::Kind::String:
        if (v.asString().empty()) {
          raw("<div class=\"text empty\">(empty)</div>");
        } else {
          longText(v.asString(), nullptr, &left);
        }
        return;
      case json::Node::Kind::Null:
        raw("<div class=\"text mono\">null</div>");
        return;
      case json::Node::Kind::Bool:
        raw(v.asBool() ? "<div class=\"text mono\">true</div>" : "<div class=\"text mono\">false</div>");
        return;
      case json::Node::Kind::Number:
        raw("<div class=\"text mono\">");
        put(v.numberText());
        raw("</div>");
        return;
      default:
        break;
    }
    bool array = v.isArray();
    bool empty = array ? !(v.elements().begin() != v.elements().end())
                       : !(v.members().begin() != v.members().end());
    if (depth >= kDeepestFields || empty) {
      longText(json::toString(v), "mono", &left);
      return;
    }
    raw("<dl class=\"fields\">");
    size_t shown = 0, rest = 0;
    auto room = [&] { return left.fields > 0 && left.characters > 0; };
    if (array) {
      for (json::Node element : v.elements()) {
        if (!room()) {
          ++rest;
          continue;
        }
        --left.fields;
        raw("<dt>");
        raw(std::to_string(shown++));
        raw("</dt><dd>");
        value(element, depth + 1, left);
        raw("</dd>");
      }
    } else {
      for (const json::Node::Member& member : v.members()) {
        if (!room()) {
          ++rest;
          continue;
        }
        --left.fields;
        raw("<dt>");
        put(member.key);
        raw("</dt><dd>");
        value(member.value, depth + 1, left);
        raw("</dd>");
      }
    }
    raw("</dl>");
    if (rest > 0) notShown(rest, array);
  }

  void value(json::Node v, int depth) {
    Allowance left = allowance();
    value(v, depth, left);
  }

  // A labelled value, folded with its size in view when it is long.
  void block(const char* label, json::Node v, bool foldWhenLong = true) {
    HeldDocument inner(*this);
    json::Node shown = structured(v, inner.document) ? inner.document.root() : v;
    size_t bytes, lines;
    if (shown.isString()) {
      bytes = shown.asString().size();
      lines = lineCount(shown.asString());
    } else {
      // The JSON text as sent (a structured string) or as written compactly.
      std::string written = v.isString() ? std::string() : json::toString(shown);
      std::string_view compact = v.isString() ? v.asString() : std::string_view(written);
      bytes = compact.size();
      // A line per member and per line break inside its texts.
      lines = 1 + shown.size();
      for (size_t at = compact.find("\\n"); at != std::string::npos; at = compact.find("\\n", at + 2)) ++lines;
    }
    bool fold = foldWhenLong && (bytes > kFoldBytes || lines > kFoldLines);
    if (fold) {
      raw("<details class=\"block\"><summary><span class=\"label\">");
      raw(label);
      raw("</span> · ");
      raw(CaptureCtl::byteSize(static_cast<int64_t>(bytes)));
      if (shown.isString()) {
        raw(", ");
        raw(plural(static_cast<int64_t>(lines), "line", "lines"));
      }
      raw("</summary>");
      value(shown, 0);
      raw("</details>\n");
    } else {
      raw("<div class=\"block\"><div class=\"label\">");
      raw(label);
      raw("</div>");
      value(shown, 0);
      raw("</div>\n");
    }
  }

  // The members of the arguments not shown above, folded: nothing the
  // receiver kept is left off the page.
  void otherFields(json::Node arguments, std::initializer_list<std::string_view> shown) {
    std::vector<json::Node::Member> rest;
    for (const json::Node::Member& member : arguments.members()) {
      if (std::find(shown.begin(), shown.end(), member.key) == shown.end()) rest.push_back(member);
    }
    if (rest.empty()) return;
    raw("<details class=\"block\"><summary>");
    raw(plural(static_cast<int64_t>(rest.size()), "more field", "more fields"));
    raw(": ");
    Allowance left = allowance();
    for (size_t i = 0; i < rest.size(); ++i) {
      if (i > 0) raw(", ");
      if (i == kMostFields) {
        raw("…");
        break;
      }
      put(rest[i].key);
    }
    raw("</summary><dl class=\"fields\">");
    size_t notShownCount = 0;
    for (const json::Node::Member& member : rest) {
      if (left.fields == 0 || left.characters == 0) {
        ++notShownCount;
        continue;
      }
      --left.fields;
      raw("<dt>");
      put(member.key);
      raw("</dt><dd>");
      value(member.value, 1, left);
      raw("</dd>");
    }
    raw("</dl>");
    if (notShownCount > 0) notShown(notShownCount, false);
    raw("</details>\n");
  }

  void head(const char* kindClass, std::string_view kind, std::optional<json::Node> event) {
    raw("<li class=\"event ");
    raw(kindClass);
    raw("\"><div class=\"head\"><span class=\"kind\">");
    put(kind);
    raw("</span>");
    std::optional<json::Node> at = event ? event->find("at") : std::nullopt;
    std::optional<double> seconds = at ? at->asDouble() : std::nullopt;
    if (seconds) time(*seconds);
    if (event) {
      auto flag = [&](const char* key) {
        std::optional<json::Node> v = event->find(key);
        return v && v->isBool() && v->asBool();
      };
      if (flag("asked")) raw("<span class=\"badge\">Tavix asked the model for the person's first message here</span>");
      if (flag("askedLater")) {
        raw("<span class=\"badge\">Tavix asked the model for the person's message here, at a later turn</span>");
      }
      if (flag("truncated")) {
        raw("<span class=\"badge\">truncated: the receiver cut texts of more than 60,000 characters in this "
            "event</span>");
      }
    }
    raw("</div>\n");
  }

  // A line the page does not know how to read, or an event of a kind it
  // does not know: shown as it is stored.
  void rawEvent(std::string_view line, std::optional<json::Node> event, std::string_view kind) {
    head("raw", kind, event);
    longText(line, "mono");
    raw("</li>\n");
  }

 public:
  // Lines that are not events, one after another (text a tool wrote into the
  // file, blank lines), are gathered into one card: its text cut at the
  // page's limit, blank lines counted, so that a file of a million short
  // lines makes a page about as large as its text, never a card per line.
  void strayLine(std::string_view line) {
    ++stray_.lines;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
      ++stray_.blank;
      return;
    }
    if (stray_.blank > 0) {
      stray_.text += stray_.text.empty() ? "" : "\n";
      stray_.text += "(" + plural(static_cast<int64_t>(stray_.blank), "blank line", "blank lines") + ")";
      stray_.blank = 0;
    }
    if (stray_.text.size() > 4 * options_.longestText) {
      ++stray_.unshown;
      return;
    }
    if (!stray_.text.empty()) stray_.text += '\n';
    stray_.text.append(line.substr(0, 4 * options_.longestText + 1));
  }

  void endStrayLines() {
    if (stray_.lines == 0) return;
    if (stray_.text.empty()) {
      raw("<li class=\"event gap\"><span class=\"note\">");
      raw(plural(static_cast<int64_t>(stray_.blank), "blank line", "blank lines"));
      raw("</span></li>\n");
    } else {
      if (stray_.blank > 0) stray_.text += "\n(" + plural(static_cast<int64_t>(stray_.blank), "blank line", "blank lines") + ")";
      head("raw", stray_.lines == 1 ? "Not a whole event (shown as stored)"
                                    : "Not whole events (" + plural(static_cast<int64_t>(stray_.lines), "line", "lines") +
                                          ", shown as stored)",
           std::nullopt);
      longText(stray_.text, "mono");
      if (stray_.unshown > 0) {
        raw("<p class=\"cut\">… ");
        raw(plural(static_cast<int64_t>(stray_.unshown), "more line", "more lines"));
        raw(" not shown (the capture folder keeps them)</p>");
      }
      raw("</li>\n");
    }
    stray_ = {};
  }

  void event(std::string_view line) {
    HeldDocument held(*this);
    json::Document& document = held.document;
    if (!reader_.read(line, document)) {
      strayLine(line);
      return;
    }
    endStrayLines();
    json::Node event = document.root();
    std::optional<json::Node> arguments = event.isObject() ? event.find("arguments") : std::nullopt;
    if (!arguments || !arguments->isObject()) {
      rawEvent(line, event.isObject() ? std::optional<json::Node>(event) : std::nullopt,
               "Unknown event (shown as stored)");
      return;
    }
    std::string_view name = event.findString("tool").value_or(std::string_view());
    std::string_view hookName = arguments->findString("hook_event_name").value_or(std::string_view());
    const json::Node a = *arguments;
    auto has = [&](const char* key) { return a.find(key).has_value(); };

    if (name == "capture_event" && hookName == "UserPromptSubmit") {
      head("prompt", "Prompt", event);
      if (std::optional<std::string_view> prompt = a.findString("prompt")) {
        // The reminder blocks that the client puts in front of what the
        // person typed are shown apart, folded.
        std::string_view whole = *prompt;
        std::string_view visible = text::isValidUtf8(whole) ? Prompt::visibleRange(whole) : whole;
        size_t before = visible.empty() ? 0 : static_cast<size_t>(visible.data() - whole.data());
        if (before > 0) {
          raw("<details class=\"block\"><summary>Added in front by the client · ");
          raw(CaptureCtl::byteSize(static_cast<int64_t>(before)));
          raw("</summary>");
          longText(whole.substr(0, before), "mono");
          raw("</details>");
        }
        longText(visible.empty() ? whole : whole.substr(before));
      } else if (has("prompt")) {
        block("Prompt", *a.find("prompt"));
      }
      otherFields(a, {"hook_event_name", "prompt"});
    } else if (name == "capture_event" &&
               (hookName == "PostToolUse" || hookName == "PreToolUse" || hookName == "PostToolUseFailure")) {
      std::optional<std::string_view> toolName = a.findString("tool_name");
      std::string kind = std::string(hookName == "PreToolUse" ? "Tool call (before it ran)" : "Tool call");
      if (toolName) kind += ": " + std::string(*toolName);
      head(hookName == "PostToolUseFailure" ? "failure" : "tool", kind, event);
      if (has("tool_input")) block("Input", *a.find("tool_input"));
      if (has("tool_response")) block("Output", *a.find("tool_response"));
      if (has("error")) block("Error", *a.find("error"), false);
      otherFields(a, {"hook_event_name", "tool_name", "tool_input", "tool_response", "error"});
    } else if (name == "capture_event" && hookName == "PostToolBatch") {
      head("tool", "Tool calls of one step", event);
      if (has("tool_calls")) block("Calls", *a.find("tool_calls"));
      otherFields(a, {"hook_event_name", "tool_calls"});
    } else if (name == "capture_event" && hookName == "MessageDisplay") {
      head("assistant", "Assistant", event);
      if (std::optional<std::string_view> delta = a.findString("delta")) {
        longText(*delta);
      } else if (has("delta")) {
        block("Shown", *a.find("delta"));
      }
      otherFields(a, {"hook_event_name", "delta"});
    } else if (name == "capture_event" && hookName == "Stop") {
      head("stop", "End of turn", event);
      if (has("last_assistant_message")) block("Assistant's last message", *a.find("last_assistant_message"));
      otherFields(a, {"hook_event_name", "last_assistant_message"});
    } else if (name == "capture_event" && hookName == "StopFailure") {
      head("failure", "Turn failed", event);
      if (has("error")) block("Error", *a.find("error"), false);
      if (has("error_details")) block("Details", *a.find("error_details"));
      if (has("last_assistant_message")) block("Assistant's last message", *a.find("last_assistant_message"));
      otherFields(a, {"hook_event_name", "error", "error_details", "last_assistant_message"});
    } else if (name == "capture_first_message") {
      head("first", "The person's message, as the model sent it back", event);
      if (has("message")) block("Message", *a.find("message"), false);
      if (has("transcript_message")) block("Message from the transcript", *a.find("transcript_message"));
      otherFields(a, {"message", "transcript_message"});
    } else if (name == "submit_review") {
      head("review", "Submitted for review", event);
      if (has("request")) block("Question", *a.find("request"), false);
      if (has("answer")) block("Answer", *a.find("answer"), false);
      std::optional<json::Node> context = a.find("context");
      if (context && context->isArray()) {
        for (json::Node entry : context->elements()) {
          std::optional<std::string_view> role = entry.isObject() ? entry.findString("role") : std::nullopt;
          std::optional<json::Node> body = entry.isObject() ? entry.find("text") : std::nullopt;
          raw("<div class=\"context\">");
          if (role && body && entry.size() == 2) {
            std::string label = "Context: " + ConversationPage::text(*role);
            block(label.c_str(), *body);
          } else {
            value(entry, 1);
          }
          raw("</div>\n");
        }
        otherFields(a, {"request", "answer", "context"});
      } else {
        otherFields(a, {"request", "answer"});
      }
    } else {
      std::string kind = "Unknown event";
      if (!name.empty()) kind += ": " + std::string(name);
      if (!hookName.empty()) kind += " " + std::string(hookName);
      rawEvent(line, event, kind + " (shown as stored)");
      return;
    }
    raw("</li>\n");
  }

 private:
  // Lines that are not events, gathered (see strayLine).
  struct StrayLines {
    size_t lines = 0, blank = 0, unshown = 0;
    std::string text;
  };

  // A document to read into, lent from the writer's own for as long as it
  // is in scope: a document keeps its storage between reads, so that an
  // event costs no fresh tape (each of which starts at 256 KiB).
  struct HeldDocument {
    explicit HeldDocument(PageWriter& page) : page_(page), document(page.lend()) {}
    ~HeldDocument() { --page_.lent_; }
    HeldDocument(const HeldDocument&) = delete;
    HeldDocument& operator=(const HeldDocument&) = delete;
    PageWriter& page_;
    json::Document& document;
  };
  json::Document& lend() {
    if (lent_ == documents_.size()) documents_.push_back(std::make_unique<json::Document>());
    return *documents_[lent_++];
  }

  json::Reader reader_;
  std::vector<std::unique_ptr<json::Document>> documents_;
  size_t lent_ = 0;
  StrayLines stray_;
  const Options& options_;
  const Sink& sink_;
  std::string out_;
};

}  // namespace

void appendText(std::string& out, std::string_view bytes) {
  if (text::isValidUtf8(bytes)) {
    appendValid(out, bytes);
  } else {
    appendValid(out, text::repairUtf8(bytes));
  }
}

std::string text(std::string_view bytes) {
  std::string out;
  appendText(out, bytes);
  return out;
}

int64_t write(const CapturedEvents::FolderReader& events, const std::vector<Entry>& conversations,
              const Options& options, const Sink& sink) {
  PageWriter page(options, sink);
  page.begin(conversations);
  int64_t count = 0;
  if (conversations.empty()) page.raw("<p class=\"note\">Nothing has been captured yet.</p>\n");
  for (const Entry& entry : conversations) count += page.conversation(events, entry);
  page.end();
  return count;
}

}  // namespace tavix::ConversationPage
