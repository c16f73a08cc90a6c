#include "store/record_json.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "json/json_error.h"

namespace tavix::record_json {
namespace {

// A number's value as strtod reads its text (nearest double, infinity past
// the largest, the nearest subnormal or zero below the smallest). from_chars
// gives the same nearest double; only a number out of its range is left to
// strtod, from a copy of its text.
// (A standard library without floating-point from_chars, such as libc++
// before 17, uses strtod for every number.)
double numberText(std::string_view text) {
#if defined(__cpp_lib_to_chars)
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size()) return value;
#endif
  char buffer[64];
  std::string longer;
  const char* start = buffer;
  if (text.size() < sizeof buffer) {
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
  } else {
    longer.assign(text);
    start = longer.c_str();
  }
  return std::strtod(start, nullptr);
}

// The length of the escape each byte needs in a string literal: 0 for the
// bytes copied as they are; 2 for a short form where JSON has one; 6 for the
// other control characters (\u00XX). "/" is not escaped.
struct Escapes {
  unsigned char size[256] = {};
  constexpr Escapes() {
    for (int c = 0; c < 0x20; ++c) size[c] = 6;
    for (const char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) size[static_cast<unsigned char>(c)] = 2;
  }
};
constexpr Escapes kEscapes;

// The bytes of a 64-bit word that need an escape (a control character, '"'
// or '\\'), each marked by its high bit, exactly: no carry crosses a byte.
inline uint64_t escapeMarks(uint64_t word) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = ones * 0x80, lows = ones * 0x7F;
  const auto zero = [&](uint64_t x) { return ~(((x & lows) + lows) | x) & highs; };
  const uint64_t controls = ~(((word & lows) + ones * 0x60) | word) & highs;
  return controls | zero(word ^ (ones * '"')) | zero(word ^ (ones * '\\'));
}

// The letter after the back slash in a short escape ('"' and '\\' stand for
// themselves).
char shortEscape(char c) {
  switch (c) {
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return c;
  }
}

}  // namespace

json::Node readObject(std::string_view text, const char* record) {
  thread_local json::Reader reader;
  thread_local json::Document document;
  if (!reader.read(text, document)) throw JsonError("the text is not valid JSON");
  const json::Node root = document.root();
  if (!root.isObject()) throw JsonError(std::string("a ") + record + " record must be a JSON object");
  return root;
}

void mistyped(const char* key, const char* type) {
  throw JsonError(std::string("the record's \"") + key + "\" is not " + type);
}

void missing(const char* key) { throw JsonError(std::string("the record has no \"") + key + "\""); }

double numberValue(std::string_view text) { return numberText(text); }


bool FlatReader::string(std::string_view& out) {
  // At the opening quote: ASCII up to the closing one, with no escape and no
  // control character. Eight bytes at a time: the first byte that stops the
  // string (a quote, a back slash, a control character or a non-ASCII byte)
  // must be its closing quote.
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = ones * 0x80;
  const size_t from = at_ + 1;
  size_t end = from;
  for (;; end += 8) {
    if (end + 8 > text_.size()) {
      for (; end < text_.size(); ++end) {
        const auto c = static_cast<unsigned char>(text_[end]);
        if (c == '"') break;
        if (c < 0x20 || c == '\\' || c >= 0x80) return false;
      }
      if (end == text_.size()) return false;
      break;
    }
    uint64_t word;
    std::memcpy(&word, text_.data() + end, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    const uint64_t stops = escapeMarks(word) | (word & highs);
    if (stops == 0) continue;
    end += static_cast<size_t>(std::countr_zero(stops)) / 8;
    if (text_[end] != '"') return false;
    break;
  }
  out = text_.substr(from, end - from);
  at_ = end + 1;
  return true;
}

bool FlatReader::number() {
  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  auto digit = [&] { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; };
  auto digits = [&] {
    if (!digit()) return false;
    while (digit()) ++at_;
    return true;
  };
  if (at_ < text_.size() && text_[at_] == '-') ++at_;
  if (at_ < text_.size() && text_[at_] == '0') {
    ++at_;
  } else if (!digits()) {
    return false;
  }
  if (at_ < text_.size() && text_[at_] == '.') {
    ++at_;
    if (!digits()) return false;
  }
  if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
    ++at_;
    if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
    if (!digits()) return false;
  }
  return true;
}

bool FlatReader::next(std::string_view& key, FlatValue& value) {
  if (failed_) return false;
  if (at_ == 0) {
    if (text_.size() < 2 || text_[0] != '{') return fail();
    at_ = 1;
    if (text_[1] == '}') {
      at_ = 2;
      return text_.size() == 2 ? false : fail();
    }
  } else {
    if (at_ >= text_.size()) return fail();
    if (text_[at_] == '}') return at_ + 1 == text_.size() ? false : fail();
    if (text_[at_] != ',') return fail();
    ++at_;
  }
  if (at_ >= text_.size() || text_[at_] != '"' || !string(key)) return fail();
  if (at_ >= text_.size() || text_[at_] != ':') return fail();
  ++at_;
  if (at_ >= text_.size()) return fail();
  const size_t start = at_;
  const char c = text_[at_];
  auto literal = [&](std::string_view word, FlatValue::Kind kind) {
    if (text_.substr(at_, word.size()) != word) return fail();
    at_ += word.size();
    value = FlatValue(kind, word);
    return true;
  };
  switch (c) {
    case 't': return literal("true", FlatValue::Kind::Bool);
    case 'f': return literal("false", FlatValue::Kind::Bool);
    case 'n': return literal("null", FlatValue::Kind::Null);
    case '"': {
      std::string_view text;
      if (!string(text)) return fail();
      value = FlatValue(FlatValue::Kind::String, text);
      return true;
    }
    case '[': {
      ++at_;
      const size_t inside = at_;
      if (at_ < text_.size() && text_[at_] == ']') {
        ++at_;
      } else {
        for (;;) {
          std::string_view element;
          if (at_ >= text_.size() || text_[at_] != '"' || !string(element)) return fail();
          if (at_ >= text_.size()) return fail();
          if (text_[at_] == ']') {
            ++at_;
            break;
          }
          if (text_[at_] != ',') return fail();
          ++at_;
        }
      }
      value = FlatValue(FlatValue::Kind::Array, text_.substr(inside, at_ - 1 - inside));
      return true;
    }
    default:
      if (c != '-' && (c < '0' || c > '9')) return fail();
      if (!number()) return fail();
      value = FlatValue(FlatValue::Kind::Number, text_.substr(start, at_ - start));
      return true;
  }
}

size_t stringSize(std::string_view text) {
  // Every escape adds at least one byte; a control character without a short
  // form adds five. Eight bytes at a time, looked at one by one only in a
  // word with a control character.
  size_t size = 2 + text.size();
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    const uint64_t marks = escapeMarks(word);
    if (marks == 0) continue;
    // The marks counted by adding up their bytes (each 0 or 1) in the top one.
    constexpr uint64_t ones = 0x0101010101010101ULL;
    size += static_cast<size_t>(((marks >> 7) * ones) >> 56);
    if ((~(((word & (ones * 0x7F)) + ones * 0x60) | word) & (ones * 0x80)) == 0) continue;
    for (size_t k = i; k < i + 8; ++k) {
      if (kEscapes.size[static_cast<unsigned char>(text[k])] == 6) size += 4;
    }
  }
  for (; i < text.size(); ++i) {
    const unsigned char escape = kEscapes.size[static_cast<unsigned char>(text[i])];
    if (escape != 0) size += escape - 1u;
  }
  return size;
}

// The JSON writer's own escaping, which gives the same bytes sixteen at a
// time (a prompt in an ask record runs to megabytes).
void appendString(std::string_view text, std::string& out) { json::writeString(text, out, false); }

char* putString(std::string_view text, char* out) {
  constexpr char hex[] = "0123456789abcdef";
  *out++ = '"';
  for (const char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    switch (kEscapes.size[c]) {
      case 0:
        *out++ = byte;
        break;
      case 2:
        *out++ = '\\';
        *out++ = shortEscape(byte);
        break;
      default:
        std::memcpy(out, "\\u00", 4);
        out[4] = hex[c >> 4];
        out[5] = hex[c & 0xF];
        out += 6;
    }
  }
  *out++ = '"';
  return out;
}

std::string_view timeText(double time, char (&buffer)[32]) {
  // The same points in time come again and again: an event line's time is
  // the connection record's lastEventAt, and its connectedAt stays from one
  // event to the next. The texts of the last two are kept (a text is a pure
  // function of the number, so nothing can make one stale).
  struct Known {
    uint64_t bits;
    unsigned char size = 0;  // 0: no text kept
    char text[32];
  };
  thread_local Known known[2];
  thread_local unsigned next = 0;
  uint64_t bits;
  std::memcpy(&bits, &time, sizeof bits);
  for (const Known& k : known) {
    if (k.size != 0 && k.bits == bits) {
      std::memcpy(buffer, k.text, k.size);
      return std::string_view(buffer, k.size);
    }
  }
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, time);
  (void)ec;
  const auto size = static_cast<size_t>(end - buffer);
  Known& slot = known[next];
  next ^= 1;
  slot.bits = bits;
  slot.size = static_cast<unsigned char>(size);
  std::memcpy(slot.text, buffer, size);
  return std::string_view(buffer, size);
}

}  // namespace tavix::record_json
