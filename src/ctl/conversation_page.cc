#include "ctl/conversation_page.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "ctl/markdown_html.h"
#include "ctl/secret_scanner.h"
#include "ctl/text_layout.h"
#include "ctl/times.h"
#include "ctl/captured_events.h"
#include "digest/sha256.h"
#include "platform/clock.h"
#include "json/json.h"
#include "text/unicode_text.h"
#include "store/hook_capture_store.h"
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
--review:#f3e8fd;--raw:#fff8e1;--mark:#b3261e;--link:#1a5fb4;--code:#eef0f3;--secret:#ffd54f}
@media (prefers-color-scheme:dark){:root{--bg:#161618;--fg:#e8e8ea;--muted:#a0a0a8;--line:#3a3a40;
--card:#1f1f23;--prompt:#1c2a44;--assistant:#1e2d1f;--tool:#25252a;--fail:#3d1d1b;--failline:#f28b82;
--ask:#3a3220;--review:#2f2340;--raw:#3a3421;--mark:#f28b82;--link:#8ab4f8;--code:#2c2c32;--secret:#7a5d00}}
*{box-sizing:border-box}
html{-webkit-text-size-adjust:100%;text-size-adjust:100%}
body{margin:0;background:var(--bg);color:var(--fg);font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
.page{max-width:64rem;margin:0 auto;padding:.75rem 1rem}
h1{font-size:1.3rem;margin:.25rem 0}
h2{font-size:1.1rem;margin:0 0 .2rem;overflow-wrap:anywhere}
a{color:var(--link)}
.note,.meta{color:var(--muted);font-size:.85rem;margin:.2rem 0;overflow-wrap:anywhere}
.index ol{padding-left:1.4rem;margin:.3rem 0}
.index li{margin:.15rem 0;overflow-wrap:anywhere}
.index .fact{color:var(--muted);font-size:.85rem;margin-right:.5rem}
.conversation{margin:1.2rem 0;padding-top:.6rem;border-top:2px solid var(--line)}
.facts{display:flex;flex-wrap:wrap;gap:.1rem 1rem;margin:.2rem 0;font-size:.85rem;color:var(--muted)}
.facts div{display:flex;gap:.35rem;min-width:0;overflow-wrap:anywhere}
.facts dt{font-weight:600;flex:none}.facts dd{margin:0;min-width:0}
.events{list-style:none;margin:.5rem 0;padding:0}
.event{margin:.3rem 0;padding:.3rem .6rem;border:1px solid var(--line);border-radius:.4rem;background:var(--card);break-inside:avoid-page}
.event.prompt{background:var(--prompt)}
.event.assistant{background:var(--assistant)}
.event.tool{background:var(--tool)}
.event.failure,.event.failed{background:var(--fail);border-color:var(--failline)}
.event.first,.event.ask{background:var(--ask)}
.event.review{background:var(--review)}
.event.raw{background:var(--raw)}
.event.plumbing,.event.end,.event.gap{background:none;border-style:dashed;padding:.1rem .6rem;color:var(--muted);font-size:.85rem}
.head{display:flex;flex-wrap:wrap;gap:0 .6rem;align-items:baseline}
.kind{font-weight:600}
.gist{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:.85rem;overflow-wrap:anywhere;min-width:0}
time{color:var(--muted);font-size:.8rem;font-variant-numeric:tabular-nums;white-space:nowrap}
time .utc{margin-left:.1rem;opacity:.8}
.badge{font-size:.75rem;padding:0 .35rem;border-radius:.3rem;border:1px solid currentColor;color:var(--mark)}
.text{white-space:pre-wrap;overflow-wrap:anywhere;margin:.15rem 0}
.mono,.fields .text{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:.8rem}
.block{margin:.2rem 0}
.label{font-size:.75rem;font-weight:600;color:var(--muted);text-transform:uppercase;letter-spacing:.04em}
details>summary{cursor:pointer;color:var(--muted);font-size:.85rem}
details[open]>summary{margin-bottom:.15rem}
.head details.more{margin-left:auto;font-size:.8rem}
.head details.more[open]{flex-basis:100%;margin-left:0}
.fields{display:grid;grid-template-columns:minmax(5rem,max-content) minmax(0,1fr);gap:.1rem .6rem;margin:.15rem 0}
.fields dt{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:.75rem;color:var(--muted);overflow-wrap:anywhere}
.fields dd{margin:0;min-width:0}
.fields .fields{border-left:2px solid var(--line);padding-left:.5rem}
.context{margin:.2rem 0;padding-left:.6rem;border-left:3px solid var(--line)}
.md{overflow-wrap:anywhere;min-width:0}
.md>:first-child{margin-top:.1rem}.md>:last-child{margin-bottom:.1rem}
.md p,.md ul,.md ol,.md pre,.md blockquote,.md .table{margin:.3rem 0}
.md ul,.md ol{padding-left:1.4rem}
.md .h{font-weight:600;margin:.4rem 0 .2rem}.md .h1{font-size:1.15rem}.md .h2{font-size:1.05rem}
.md code{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:.85em;background:var(--code);border-radius:.2rem;padding:0 .2rem}
.md pre{background:var(--code);padding:.4rem .6rem;border-radius:.3rem;overflow-x:auto;white-space:pre-wrap;overflow-wrap:anywhere}
.md pre code{background:none;padding:0}
.md blockquote{border-left:3px solid var(--line);padding-left:.6rem;margin-left:0;color:var(--muted)}
.md .table{overflow-x:auto}.md table{border-collapse:collapse}.md th,.md td{border:1px solid var(--line);padding:.1rem .4rem;text-align:left}
.md .link{text-decoration:underline dotted}.md .address,.md .image{color:var(--muted);font-size:.85em;overflow-wrap:anywhere}
mark{background:var(--secret);color:inherit;border-radius:.15rem}
.events>.anchor{height:0;margin:0;list-style:none}
.secrets ol{margin:.2rem 0;padding-left:1.4rem}
.secrets{border:1px solid var(--failline);background:var(--fail);border-radius:.4rem;padding:.3rem .6rem;margin:.5rem 0}
.ctl,.bad{color:var(--mark);border:1px dotted currentColor;border-radius:.2rem;padding:0 .1rem;font-size:.8em}
.cut{color:var(--mark);font-size:.8rem;font-style:italic;margin:.1rem 0}
.empty{color:var(--muted);font-style:italic}
@media (max-width:40rem){body{font-size:14px}.page{padding:.5rem}.fields{grid-template-columns:minmax(0,1fr)}
.fields dt{margin-top:.2rem}.event{padding:.3rem .45rem}.head details.more{margin-left:0}}
@media print{:root{--bg:#fff;--fg:#000;--card:#fff;--prompt:#fff;--assistant:#fff;--tool:#fff;--fail:#fff;--ask:#fff;
--review:#fff;--raw:#fff;--muted:#444;--line:#999;--code:#f3f3f3}body{font-size:10pt}.page{max-width:none;padding:0}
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

// Appends valid UTF-8 text that stands at `base` in a text scanned for
// secrets, as HTML text with each part of a secret found there in a <mark>.
void appendMarked(std::string& out, std::string_view text, size_t base,
                  const std::vector<CaptureCtl::SecretMatch>& found) {
  auto match = std::lower_bound(found.begin(), found.end(), base,
                                [](const CaptureCtl::SecretMatch& m, size_t at) { return m.end <= at; });
  size_t at = 0;
  for (; match != found.end() && match->begin < base + text.size(); ++match) {
    size_t from = std::max(match->begin, base) - base, to = std::min(match->end, base + text.size()) - base;
    appendValid(out, text.substr(at, from - at));
    out += "<mark title=\"possible secret: ";
    out += match->rule;
    out += "\">";
    appendValid(out, text.substr(from, to - from));
    out += "</mark>";
    at = to;
  }
  appendValid(out, text.substr(at));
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

// The hook's bookkeeping fields: every event of a conversation repeats them.
// They are shown once, in the conversation's header; a card shows one only
// where it differs from the header's.
constexpr std::string_view kBookkeeping[] = {"tavix_session_key", "tavix_bridge", "session_id", "prompt_id",
                                             "agent_id", "cwd", "transcript_path", "hook_event_name"};
bool isBookkeeping(std::string_view key) {
  return std::find(std::begin(kBookkeeping), std::end(kBookkeeping), key) != std::end(kBookkeeping);
}

// The assistant's words of a turn are remembered up to this size (to leave
// out their repetition at the end of the turn), and the calls of a step up to
// this number (to leave out their copies in the step's batch).
constexpr size_t kRememberedMessage = size_t{1} << 20;
constexpr size_t kRememberedCalls = 4096;

// The names the client gives Tavix's tools when the model calls them.
constexpr std::string_view kTavixToolPrefix = "mcp__plugin_tavix_capture__";

// A tool call of the model's that is Tavix's own plumbing, as one line of
// what it did; empty for the person's work.
std::string plumbing(std::string_view toolName, std::optional<json::Node> input) {
  if (toolName.starts_with(kTavixToolPrefix)) {
    std::string_view tool = toolName.substr(kTavixToolPrefix.size());
    if (tool == "capture_first_message") return "sent Tavix the person's message";
    if (tool == "submit_review") return "sent Tavix a question for review";
    if (tool == "capture_event") return "sent Tavix an event";
    return "called Tavix's " + std::string(tool);
  }
  if (toolName == "ToolSearch" && input) {
    std::string query;
    if (input->isString()) {
      query = std::string(input->asString());
    } else if (std::optional<std::string_view> q = input->findString("query")) {
      query = std::string(*q);
    }
    if (query.find(kTavixToolPrefix) != std::string::npos) return "asked for Tavix's tool";
  }
  return {};
}

// The number at the start of an event line as the receiver writes it,
// {"at":NUMBER,…}, read without parsing the line; nothing for any other line.
std::optional<double> leadingTime(std::string_view line) {
  constexpr std::string_view kOpening = "{\"at\":";
  if (!line.starts_with(kOpening)) return std::nullopt;
  std::string number(line.substr(kOpening.size(), std::min<size_t>(40, line.size() - kOpening.size())));
  char* end = nullptr;
  double value = std::strtod(number.c_str(), &end);
  if (end == number.c_str() || (*end != ',' && *end != '}') || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Writes the page through the sink in pieces of about kFlushBytes.
class PageWriter {
 public:
  PageWriter(const Options& options, const Sink& sink) : options_(options), sink_(sink) {}

  void raw(std::string_view markup) {
    out_.append(markup);
    flushIfFull();
  }
  // Captured text, escaped.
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
    time(options_.now, true);
    raw(".</p>\n<p class=\"note\">Times are in the time zone of the computer that made this page, ");
    put(zoneDescription(options_.now));
    raw(", with UTC beside them. Texts longer than ");
    raw(withSeparators(static_cast<int64_t>(options_.longestText)));
    raw(" characters are cut here; the capture folder keeps them whole.</p>\n</header>\n");
    if (options_.markSecrets) secretsNotice(conversations);
    if (conversations.size() > 1) {
      raw("<nav class=\"index\">\n<h2>Conversations</h2>\n<ol>\n");
      for (const Entry& entry : conversations) indexEntry(entry);
      raw("</ol>\n</nav>\n");
    }
    raw("<main>\n");
  }

  // Ahead of the conversations: how many possible secrets there are and in
  // which events, each a link to its place.
  void secretsNotice(const std::vector<Entry>& conversations) {
    int64_t total = 0, with = 0;
    for (const Entry& entry : conversations) {
      total += entry.summary.secretCount;
      with += entry.summary.secretCount > 0 ? 1 : 0;
    }
    if (total == 0) return;
    raw("<section class=\"secrets\"><p><strong>");
    raw(plural(total, "possible secret", "possible secrets"));
    raw(" in ");
    raw(plural(with, "conversation", "conversations"));
    raw("</strong>: what looks like a credential (a key, a token, a password) is marked where it stands. Look at "
        "each before anything is sent for review.</p>\n<ol>\n");
    int64_t listed = 0;
    for (size_t i = 0; i < conversations.size(); ++i) {
      const Entry& entry = conversations[i];
      for (const Summary::Secret& secret : entry.summary.secrets) {
        raw("<li><a href=\"#e-");
        raw(std::to_string(i));
        raw("-");
        raw(std::to_string(secret.line));
        raw("\">");
        put(secret.rule);
        raw("</a> in conversation ");
        put(entry.name);
        raw(", event ");
        raw(withSeparators(secret.line + 1));
        raw("</li>\n");
        ++listed;
      }
    }
    raw("</ol>\n");
    if (listed < total) {
      raw("<p class=\"note\">… and ");
      raw(plural(total - listed, "more", "more"));
      raw(" (tavix-capturectl secrets lists them all).</p>\n");
    }
    raw("</section>\n");
  }

  void end() {
    raw("</main>\n</div>\n</body>\n</html>\n");
    flush();
  }

  int64_t conversation(const CapturedEvents::FolderReader& events, const Entry& entry) {
    const std::string& digest = entry.conversation.digest;
    turn_ = Turn{};
    firstRequest_.reset();
    conversation_ = &entry.summary;
    shownDay_.clear();
    raw("<section class=\"conversation\"");
    if (isDigest(digest)) {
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
    raw("</h2>\n");
    facts(entry);
    raw("<ol class=\"events\">\n");
    // Read as "events" reads it: opened by name in the folder held, without
    // following a link, from its start to its size when it was listed, as
    // the summary read it.
    int64_t count = 0;
    CapturedEvents::EventCursor cursor;
    const size_t index = conversationIndex_++;
    auto nextSecret = entry.summary.secrets.begin();
    cursor.readNew(events, entry.conversation, [&](std::string_view line) {
      // The place the notice of secrets links to.
      // Only the texts of a line the quick read found a secret in are
      // looked through again to mark it; past the secrets it listed, every
      // line is.
      bool listedHere = nextSecret != entry.summary.secrets.end() && nextSecret->line == count;
      lookHere_ = options_.markSecrets && (listedHere || (entry.summary.secretCount > 0 &&
                                                          nextSecret == entry.summary.secrets.end() &&
                                                          static_cast<int64_t>(entry.summary.secrets.size()) <
                                                              entry.summary.secretCount));
      if (options_.markSecrets && listedHere) {
        endStrayLines();
        raw("<li class=\"anchor\" id=\"e-" + std::to_string(index) + "-" + std::to_string(count) + "\"></li>\n");
        while (nextSecret != entry.summary.secrets.end() && nextSecret->line == count) ++nextSecret;
      }
      event(line);
      ++count;
    }, entry.conversation.state.size);
    endStrayLines();
    raw("</ol>\n<p class=\"meta\">");
    raw(plural(count, "event", "events"));
    if (cursor.insideLine()) raw(", and the start of one more that its writer did not finish");
    raw(".</p>\n</section>\n");
    return count;
  }

 private:
  static bool isDigest(std::string_view digest) {
    return !digest.empty() && digest.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  }

  void flushIfFull() {
    if (out_.size() >= kFlushBytes) flush();
  }

  // A point in time: the local time (its date too when `withDay` or when the
  // day differs from the last one shown), then the time in UTC, both in view
  // on any screen; the exact time in UTC in its datetime.
  void time(double at, bool withDay = false) {
    std::optional<std::string> iso = CaptureCtl::isoTime(at);
    if (!iso) {
      raw("<time>(unknown time)</time>");
      return;
    }
    std::string local = CaptureCtl::localTime(at);
    std::string day = local.substr(0, 10);
    raw("<time datetime=\"");
    raw(*iso);
    raw("\" title=\"");
    raw(*iso);
    raw("\">");
    if (withDay || day != shownDay_) {
      put(local);
      if (!withDay) shownDay_ = day;
    } else {
      put(local.size() > 11 ? std::string_view(local).substr(11) : std::string_view(local));
    }
    raw(" <span class=\"utc\">");
    // "2025-12-09T19:06:40.250Z": its time of day, and the date when the
    // local one differs.
    if (iso->size() >= 19) {
      if (iso->compare(0, 10, day) != 0 || withDay) {
        raw(std::string_view(*iso).substr(0, 10));
        raw(" ");
      }
      raw(std::string_view(*iso).substr(11, 8));
    }
    raw(" UTC</span></time>");
  }

  void indexEntry(const Entry& entry) {
    const Summary& summary = entry.summary;
    raw("<li><a href=\"#c-");
    raw(isDigest(entry.conversation.digest) ? entry.conversation.digest : "");
    raw("\">");
    put(entry.label.empty() ? entry.name : entry.label);
    raw("</a><br>");
    if (summary.first) {
      raw("<span class=\"fact\">");
      span(summary);
      raw("</span> ");
    }
    if (!summary.cwd.empty()) {
      raw("<span class=\"fact\" title=\"");
      put(summary.cwd);
      raw("\">");
      put(projectName(summary.cwd));
      raw("</span> ");
    }
    if (!summary.sessionKey.empty()) {
      raw("<span class=\"fact mono\">");
      put(text::graphemePrefixLength(summary.sessionKey, 8) < summary.sessionKey.size()
              ? std::string_view(summary.sessionKey).substr(0, text::graphemePrefixLength(summary.sessionKey, 8))
              : std::string_view(summary.sessionKey));
      raw("</span> ");
    }
    raw("<span class=\"fact\">");
    raw(plural(summary.turns, "turn", "turns"));
    raw("</span> <span class=\"fact mono\">");
    put(entry.name);
    raw("</span></li>\n");
  }

  // A conversation's time range: its first time, and its last when later.
  void span(const Summary& summary) {
    shownDay_.clear();
    time(*summary.first);
    if (summary.last && *summary.last > *summary.first) {
      raw(" – ");
      time(*summary.last);
    }
    shownDay_.clear();
  }

  // The conversation's header: when, where, which session, how many turns,
  // and the hook's bookkeeping that its events repeat.
  void facts(const Entry& entry) {
    const Summary& summary = entry.summary;
    raw("<dl class=\"facts\">");
    auto fact = [&](const char* name, std::string_view value, bool mono = false) {
      if (value.empty()) return;
      raw("<div><dt>");
      raw(name);
      raw(mono ? "</dt><dd class=\"mono\">" : "</dt><dd>");
      put(value);
      raw("</dd></div>");
    };
    if (summary.first) {
      raw("<div><dt>When</dt><dd>");
      span(summary);
      raw("</dd></div>");
    }
    if (!summary.cwd.empty()) {
      raw("<div><dt>Project</dt><dd title=\"");
      put(summary.cwd);
      raw("\">");
      put(projectName(summary.cwd));
      raw(" <span class=\"mono\">");
      put(summary.cwd);
      raw("</span></dd></div>");
    }
    fact("Session key", summary.sessionKey, true);
    raw("<div><dt>Turns</dt><dd>");
    raw(withSeparators(summary.turns));
    raw("</dd></div>");
    fact("Client", summary.bridge);
    fact("Agent", summary.agentId, true);
    fact("Transcript", summary.transcriptPath, true);
    fact("Digest", entry.conversation.digest, true);
    raw("</dl>\n");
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

  // Valid UTF-8 of the text, repaired into `repaired` when it is not.
  static std::string_view valid(std::string_view bytes, std::string& repaired) {
    if (text::isValidUtf8(bytes)) return bytes;
    repaired = text::repairUtf8(bytes);
    return repaired;
  }

  // The text up to the allowance; the rest is counted after what is shown.
  struct Cut {
    std::string_view kept;
    size_t left = 0;  // characters not shown
  };
  // With `counted`, what is shown is taken from the allowance (a value of
  // many texts shares one); a text of its own needs no count.
  static Cut cut(std::string_view bytes, Allowance& budget, bool counted = true) {
    if (!text::hasMoreGraphemesThan(bytes, budget.characters)) {
      if (counted) budget.characters -= std::min(budget.characters, text::graphemeCountBound(bytes));
      return {bytes, 0};
    }
    size_t kept = text::graphemePrefixLength(bytes, budget.characters);
    budget.characters = 0;
    return {bytes.substr(0, kept), text::graphemeCount(bytes.substr(kept))};
  }

  void cutNote(size_t left) {
    if (left == 0) return;
    raw("<p class=\"cut\">… ");
    raw(plural(static_cast<int64_t>(left), "more character", "more characters"));
    raw(" not shown (the capture folder keeps the whole text)</p>");
  }

  // A captured text, cut when it is longer than the allowance has left (the
  // page's limit for a text of its own).
  void longText(std::string_view bytes, const char* extraClass = nullptr, Allowance* left = nullptr) {
    Allowance own = allowance();
    std::string repaired;
    Cut shown = cut(valid(bytes, repaired), left ? *left : own, left != nullptr);
    raw(extraClass ? std::string("<div class=\"text ") + extraClass + "\">" : std::string("<div class=\"text\">"));
    appendShown(shown.kept);
    raw("</div>");
    cutNote(shown.left);
    flushIfFull();
  }

  // Shown text, its likely secrets marked.
  void appendShown(std::string_view text) {
    if (!lookHere_) {
      appendValid(out_, text);
      return;
    }
    found_.clear();
    CaptureCtl::findSecrets(text, found_);
    appendMarked(out_, text, 0, found_);
  }

  // A text people wrote or read as Markdown (a prompt, the assistant's
  // words), cut at the page's limit and then rendered.
  void markdown(std::string_view bytes) {
    Allowance budget = allowance();
    std::string repaired;
    Cut shown = cut(valid(bytes, repaired), budget, false);
    found_.clear();
    if (lookHere_) CaptureCtl::findSecrets(shown.kept, found_);
    const std::string_view source = shown.kept;
    // The parser's pieces are parts of the source (but for a link's address,
    // a copy), so each is marked where it stands.
    if (!MarkdownHtml::render(source, out_, [&](std::string& out, std::string_view piece) {
          bool inSource = piece.data() >= source.data() && piece.data() + piece.size() <= source.data() + source.size();
          if (found_.empty() || !inSource) {
            appendText(out, piece);
          } else {
            appendMarked(out, piece, static_cast<size_t>(piece.data() - source.data()), found_);
          }
        })) {
      raw("<div class=\"text\">");
      appendShown(shown.kept);
      raw("</div>");
    }
    cutNote(shown.left);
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

  // A labelled value, folded with its size in view when it is long (or
  // always, with `fold`).
  void block(const char* label, json::Node v, bool foldWhenLong = true, bool fold = false) {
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
    fold = fold || (foldWhenLong && (bytes > kFoldBytes || lines > kFoldLines));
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

  // Whether a bookkeeping member says what the conversation's header says
  // (or, for prompt_id, what the turn's prompt said): then it is not shown.
  bool known(const json::Node::Member& member) const {
    if (!member.value.isString()) return false;
    std::string_view v = member.value.asString();
    const Summary& c = *conversation_;
    if (member.key == "hook_event_name") return true;
    if (member.key == "tavix_session_key" || member.key == "session_id") return v == c.sessionKey;
    if (member.key == "cwd") return v == c.cwd;
    if (member.key == "tavix_bridge") return v == c.bridge;
    if (member.key == "transcript_path") return v == c.transcriptPath;
    if (member.key == "agent_id") return v == c.agentId;
    if (member.key == "prompt_id") return turn_.promptId && v == *turn_.promptId;
    return false;
  }

  // The members of the arguments a card does not show above, folded behind
  // one small "details" in its head: nothing the receiver kept is left off
  // the page, but the hook's bookkeeping that the header already says is.
  void otherFields(json::Node arguments, std::initializer_list<std::string_view> shown) {
    std::vector<json::Node::Member> rest;
    for (const json::Node::Member& member : arguments.members()) {
      if (std::find(shown.begin(), shown.end(), member.key) != shown.end()) continue;
      if (isBookkeeping(member.key) && known(member)) continue;
      rest.push_back(member);
    }
    if (rest.empty()) return;
    raw("<details class=\"more\"><summary>details</summary><dl class=\"fields\">");
    Allowance left = allowance();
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
    raw("</details>");
  }

  // A card's opening and its head: its kind, a gist, badges, its time, and
  // (with `arguments`) the fields it does not show otherwise.
  void open(const char* classes, std::string_view kind) {
    raw("<li class=\"event ");
    raw(classes);
    raw("\"><div class=\"head\"><span class=\"kind\">");
    put(kind);
    raw("</span>");
  }
  void stamp(std::optional<json::Node> event) {
    std::optional<json::Node> at = event ? event->find("at") : std::nullopt;
    std::optional<double> seconds = at ? at->asDouble() : std::nullopt;
    if (seconds) time(*seconds);
    if (event) {
      std::optional<json::Node> truncated = event->find("truncated");
      if (truncated && truncated->isBool() && truncated->asBool()) {
        raw("<span class=\"badge\">truncated: the receiver cut texts of more than 60,000 characters in this "
            "event</span>");
      }
    }
  }
  void head(const char* classes, std::string_view kind, std::optional<json::Node> event,
            std::optional<json::Node> arguments = std::nullopt, std::initializer_list<std::string_view> shown = {}) {
    open(classes, kind);
    stamp(event);
    if (arguments) otherFields(*arguments, shown);
    raw("</div>\n");
  }

  // Where Tavix asked the model for the person's message: a line of its own
  // after the event that asked, with what was asked folded under it (the
  // step's text, made again as the receiver made it from the conversation).
  void ask(json::Node event, json::Node arguments) {
    auto flag = [&](const char* key) {
      std::optional<json::Node> v = event.find(key);
      return v && v->isBool() && v->asBool();
    };
    bool first = flag("asked"), later = flag("askedLater");
    if (!first && !later) return;
    raw("<li class=\"event ask\"><details><summary><span class=\"badge\">");
    raw(first ? "Tavix asked the model for the person's first message here"
              : "Tavix asked the model for the person's message here, at a later turn");
    raw("</span> what it asked</summary>");
    std::string session(arguments.findString("tavix_session_key").value_or(std::string_view()));
    std::string promptKey = turn_.firstPromptKey ? *turn_.firstPromptKey
                                                 : std::string(arguments.findString("prompt_id").value_or(""));
    std::string_view hook = arguments.findString("hook_event_name").value_or("");
    std::optional<std::string> asked = HookCaptureStore::firstMessageInstruction(
        session, promptKey, firstRequest_ ? std::optional<std::string_view>(*firstRequest_) : std::nullopt,
        hook != "Stop");
    if (asked) {
      longText(*asked);
    } else {
      raw("<p class=\"note\">(what was asked cannot be made again from the conversation)</p>");
    }
    raw("</details></li>\n");
  }

  // A one-line gist of a tool's input: its command, file, pattern or query.
  static std::string gistOf(json::Node input) {
    if (!input.isObject()) return {};
    for (const char* key : {"command", "file_path", "path", "pattern", "url", "query", "notebook_path", "prompt",
                            "description"}) {
      if (std::optional<std::string_view> v = input.findString(key)) {
        return CapturedEvents::oneLine(text::repairUtf8(*v), 160);
      }
    }
    return {};
  }

  // One tool call: its name and gist, its input, and its output (or, for a
  // call that failed, its error). Tavix's own plumbing is one folded line.
  void toolCall(json::Node event, std::string_view toolName, std::optional<json::Node> input,
                std::optional<json::Node> output, bool failed, std::optional<json::Node> arguments,
                std::initializer_list<std::string_view> shown, const char* before = nullptr) {
    HeldDocument inputDocument(*this);
    std::optional<json::Node> inputValue = input;
    if (input && structured(*input, inputDocument.document)) inputValue = inputDocument.document.root();
    std::string line = plumbing(toolName, inputValue);
    if (!line.empty()) {
      raw(failed ? "<li class=\"event plumbing failed\">" : "<li class=\"event plumbing\">");
      raw("<details><summary><span class=\"kind\">");
      put(line);
      raw("</span> ");
      stamp(event);
      if (failed) raw(" <span class=\"badge\">failed</span>");
      raw("</summary><dl class=\"fields\"><dt>tool_name</dt><dd>");
      longText(toolName, "mono");
      raw("</dd>");
      if (input) {
        raw("<dt>tool_input</dt><dd>");
        value(*input, 1);
        raw("</dd>");
      }
      if (output) {
        raw(failed ? "<dt>error</dt><dd>" : "<dt>tool_response</dt><dd>");
        value(*output, 1);
        raw("</dd>");
      }
      raw("</dl>");
      if (arguments) otherFields(*arguments, shown);
      raw("</details></li>\n");
      return;
    }
    open(failed ? "tool failed" : "tool", toolName.empty() ? std::string_view("Tool call") : toolName);
    if (before) {
      raw("<span class=\"note\">");
      raw(before);
      raw("</span>");
    }
    std::string gist = inputValue ? gistOf(*inputValue) : std::string();
    if (!gist.empty()) {
      raw("<span class=\"gist\">");
      put(gist);
      raw("</span>");
    }
    if (failed) raw("<span class=\"badge\">failed</span>");
    stamp(event);
    if (arguments) otherFields(*arguments, shown);
    raw("</div>\n");
    // An input the gist says all of is folded.
    if (input) block("Input", *input, true, !gist.empty());
    if (output) block(failed ? "Error" : "Output", *output, !failed);
    raw("</li>\n");
  }

  // The calls of one step, as the client repeats them all after the step:
  // each call already shown by its own event is left out; a call that had
  // none (the client sends one only for a call that succeeded) is shown here
  // as failed, with its output as the error.
  void batch(json::Node event, json::Node arguments) {
    std::optional<json::Node> calls = arguments.find("tool_calls");
    HeldDocument held(*this);
    std::optional<json::Node> list = calls;
    if (calls && structured(*calls, held.document)) list = held.document.root();
    std::vector<std::string> seen = std::move(turn_.calls);
    turn_.calls.clear();
    bool known = list && list->isArray();
    if (known) {
      for (json::Node call : list->elements()) {
        std::optional<std::string_view> id = call.isObject() ? call.findString("tool_use_id") : std::nullopt;
        if (!call.isObject() || !id) {
          known = false;
          continue;
        }
        if (std::find(seen.begin(), seen.end(), *id) != seen.end()) continue;
        toolCall(event, call.findString("tool_name").value_or(""), call.find("tool_input"), call.find("tool_response"),
                 true, call, {"tool_name", "tool_input", "tool_response"});
      }
    }
    // A batch the page cannot read call by call is shown as it is.
    if (!known) {
      head("tool", "Tool calls of one step", event, arguments, {"tool_calls"});
      if (calls) block("Calls", *calls);
      raw("</li>\n");
    }
  }

  // Remembers the assistant's words shown in this turn, so that the end of
  // the turn, which repeats them, does not show them again.
  void rememberMessage(std::string_view words) {
    turn_.lastMessage = words.size() <= kRememberedMessage ? std::optional<std::string>(std::string(words))
                                                           : std::nullopt;
  }
  bool alreadyShown(std::optional<json::Node> message) const {
    if (!message || !message->isString()) return !message.has_value();
    return turn_.lastMessage && message->asString() == *turn_.lastMessage;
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
    stray_.look = stray_.look || lookHere_;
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
    bool lookNow = lookHere_;
    lookHere_ = stray_.look;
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
    lookHere_ = lookNow;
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
      prompt(event, a);
    } else if (name == "capture_event" &&
               (hookName == "PostToolUse" || hookName == "PreToolUse" || hookName == "PostToolUseFailure")) {
      std::string_view toolName = a.findString("tool_name").value_or("");
      if (hookName == "PostToolUse") {
        if (std::optional<std::string_view> id = a.findString("tool_use_id"); id && turn_.calls.size() < kRememberedCalls) {
          turn_.calls.emplace_back(*id);
        }
      }
      bool failed = hookName == "PostToolUseFailure";
      std::optional<json::Node> output = failed && has("error") ? a.find("error") : a.find("tool_response");
      toolCall(event, toolName, a.find("tool_input"), output, failed, a,
               {"tool_name", "tool_input", failed && has("error") ? "error" : "tool_response"},
               hookName == "PreToolUse" ? "before it ran" : nullptr);
    } else if (name == "capture_event" && hookName == "PostToolBatch") {
      batch(event, a);
    } else if (name == "capture_event" && hookName == "MessageDisplay") {
      head("assistant", "Assistant", event, a, {"delta"});
      if (std::optional<std::string_view> delta = a.findString("delta")) {
        markdown(*delta);
        rememberMessage(*delta);
      } else if (has("delta")) {
        block("Shown", *a.find("delta"));
      }
      raw("</li>\n");
    } else if (name == "capture_event" && hookName == "Stop") {
      std::optional<json::Node> message = a.find("last_assistant_message");
      if (alreadyShown(message)) {
        // The words the assistant's card above already shows.
        head("end", "End of turn", event, a, {"last_assistant_message"});
        raw("</li>\n");
      } else {
        head("assistant", "Assistant, at the end of the turn", event, a, {"last_assistant_message"});
        if (message->isString()) {
          markdown(message->asString());
        } else {
          block("Message", *message);
        }
        raw("</li>\n");
      }
    } else if (name == "capture_event" && hookName == "StopFailure") {
      std::optional<json::Node> message = a.find("last_assistant_message");
      bool repeated = alreadyShown(message);
      head("failure", "Turn failed", event, a,
           {"error", "error_details", repeated ? "last_assistant_message" : ""});
      if (has("error")) block("Error", *a.find("error"), false);
      std::optional<json::Node> details = a.find("error_details");
      if (details && !(details->isString() && details->asString().empty())) block("Details", *details);
      if (!repeated) block("Assistant's last message", *message);
      raw("</li>\n");
    } else if (name == "capture_first_message") {
      head("first", "The person's message, as the model sent it back", event, a, {"message"});
      if (std::optional<std::string_view> message = a.findString("message")) {
        markdown(*message);
      } else if (has("message")) {
        block("Message", *a.find("message"), false);
      }
      raw("</li>\n");
    } else if (name == "submit_review") {
      head("review", "Submitted for review", event, a, {"request", "answer", "context"});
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
      } else if (context) {
        block("Context", *context);
      }
      raw("</li>\n");
    } else {
      std::string kind = "Unknown event";
      if (!name.empty()) kind += ": " + std::string(name);
      if (!hookName.empty()) kind += " " + std::string(hookName);
      rawEvent(line, event, kind + " (shown as stored)");
      return;
    }
    ask(event, a);
  }

 private:
  // A prompt: what the person typed, as Markdown; the reminder blocks that
  // the client puts in front of it apart, folded.
  void prompt(json::Node event, json::Node a) {
    std::optional<std::string_view> promptId = a.findString("prompt_id");
    turn_.promptId.reset();
    turn_.lastMessage.reset();
    // Its card shows the turn's prompt_id; the rest of the turn's do not.
    head("prompt", "Prompt", event, a, {"prompt"});
    if (promptId) turn_.promptId = std::string(*promptId);
    std::optional<std::string_view> prompt = a.findString("prompt");
    if (prompt) {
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
      std::string_view typed = visible.empty() ? whole : whole.substr(before);
      markdown(typed);
      // The first prompt is what the receiver asks the model to send back.
      if (!turn_.firstPromptKey && promptId) {
        turn_.firstPromptKey = std::string(*promptId);
        if (text::isValidUtf8(visible) && !visible.empty() && !Prompt::isAutomatic(visible) &&
            visible.size() <= kRememberedMessage) {
          firstRequest_ = std::string(visible);
        }
      }
    } else if (a.find("prompt")) {
      block("Prompt", *a.find("prompt"));
    }
    raw("</li>\n");
  }

  // Lines that are not events, gathered (see strayLine).
  struct StrayLines {
    size_t lines = 0, blank = 0, unshown = 0;
    std::string text;
    bool look = false;  // whether one of them may hold a secret to mark
  };

  // What the page keeps of a conversation while it is written: small, or at
  // most one event's text.
  struct Turn {
    std::optional<std::string> promptId;        // the prompt_id of the turn's prompt
    std::optional<std::string> firstPromptKey;  // the prompt_id of the conversation's first prompt
    std::vector<std::string> calls;             // tool_use_ids of the calls shown since the last batch
    std::optional<std::string> lastMessage;     // the assistant's last words shown in the turn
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

  const Options& options_;
  const Sink& sink_;
  std::string out_;
  json::Reader reader_;
  std::vector<std::unique_ptr<json::Document>> documents_;
  size_t lent_ = 0;
  StrayLines stray_;
  Turn turn_;
  std::optional<std::string> firstRequest_;
  const Summary* conversation_ = nullptr;
  std::string shownDay_;  // the local date last shown with a time
  std::vector<CaptureCtl::SecretMatch> found_;  // the secrets of the text being shown
  size_t conversationIndex_ = 0;
  bool lookHere_ = false;  // whether the line being shown may hold a secret to mark
};

}  // namespace

std::string projectName(std::string_view cwd) {
  while (cwd.size() > 1 && cwd.back() == '/') cwd.remove_suffix(1);
  size_t slash = cwd.rfind('/');
  return std::string(slash == std::string_view::npos || cwd.size() == 1 ? cwd : cwd.substr(slash + 1));
}

Summary summarise(const CapturedEvents::FolderReader& events, const CapturedEvents::Conversation& conversation,
                  bool lookForSecrets) {
  // The secrets listed in the notice; "secrets" lists any more.
  constexpr size_t kMostListed = 200;
  Summary summary;
  int64_t lineNumber = 0;
  std::vector<CaptureCtl::SecretMatch> found;
  json::Reader reader;
  json::Document document;
  bool bookkept = false;
  CapturedEvents::EventCursor cursor;
  // Up to the size listed: the page's pass over the file ends where this one
  // did, however the file grows meanwhile.
  cursor.readNew(events, conversation, [&](std::string_view line) {
    // Most of a line is read only when it is needed: its time is its first
    // member as the receiver writes it, and a prompt says so near its start.
    std::optional<double> at = leadingTime(line);
    std::string_view start = line.substr(0, 4096);
    bool prompt = start.find("\"hook_event_name\":\"UserPromptSubmit\"") != std::string_view::npos &&
                  start.find("\"tool\":\"capture_event\"") != std::string_view::npos;
    bool parse = (!at && line.size() <= 65536) || (!bookkept && line.size() <= (size_t{1} << 20));
    if (parse && reader.read(line, document) && document.root().isObject()) {
      json::Node event = document.root();
      if (!at) {
        std::optional<json::Node> time = event.find("at");
        at = time ? time->asDouble() : std::nullopt;
      }
      std::optional<json::Node> arguments = event.find("arguments");
      if (!bookkept && arguments && arguments->isObject()) {
        auto field = [&](const char* key, std::string& into) {
          if (std::optional<std::string_view> v = arguments->findString(key); v && into.empty()) {
            into = CapturedEvents::shownName(*v);
          }
        };
        field("tavix_session_key", summary.sessionKey);
        field("session_id", summary.sessionKey);
        if (arguments->find("cwd")) {
          field("cwd", summary.cwd);
          field("tavix_bridge", summary.bridge);
          field("transcript_path", summary.transcriptPath);
          field("agent_id", summary.agentId);
          bookkept = true;
        }
      }
    }
    if (prompt) ++summary.turns;
    if (lookForSecrets) {
      found.clear();
      CaptureCtl::findSecrets(line, found);
      summary.secretCount += static_cast<int64_t>(found.size());
      for (const CaptureCtl::SecretMatch& match : found) {
        if (summary.secrets.size() < kMostListed) summary.secrets.push_back({lineNumber, std::string(match.rule)});
      }
    }
    ++lineNumber;
    if (at && std::isfinite(*at)) {
      if (!summary.first || *at < *summary.first) summary.first = at;
      if (!summary.last || *at > *summary.last) summary.last = at;
    }
  }, conversation.state.size);
  return summary;
}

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
