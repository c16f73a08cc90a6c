#include "store/record_json.h"

#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/errors.h"

namespace tavix::record_json {
namespace {

[[noreturn]] void mistyped(const char* key, const char* type) {
  throw JsonError(std::string("the record's \"") + key + "\" is not " + type);
}

json::Node member(std::optional<json::Node> value, const char* key) {
  if (!value) throw JsonError(std::string("the record has no \"") + key + "\"");
  return *value;
}

// The member's value unless it is missing or null.
std::optional<json::Node> present(std::optional<json::Node> value) {
  if (value && value->isNull()) return std::nullopt;
  return value;
}

// A number's value as strtod reads its text (nearest double, infinity past
// the largest, the nearest subnormal or zero below the smallest). from_chars
// gives the same nearest double; only a number out of its range is left to
// strtod, from a copy of its text.
// (A standard library without floating-point from_chars, such as libc++
// before 17, uses strtod for every number.)
double numberValue(std::string_view text) {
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

double timeOf(json::Node value, const char* key) {
  if (!value.isNumber()) mistyped(key, "a number");
  const double d = numberValue(value.numberText());
  if (!std::isfinite(d)) mistyped(key, "a point in time");
  return d;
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

}  // namespace

json::Node readObject(std::string_view text, const char* record) {
  thread_local json::Reader reader;
  thread_local json::Document document;
  if (!reader.read(text, document)) throw JsonError("the text is not valid JSON");
  const json::Node root = document.root();
  if (!root.isObject()) throw JsonError(std::string("a ") + record + " record must be a JSON object");
  return root;
}

bool requireBool(std::optional<json::Node> value, const char* key) {
  const json::Node node = member(value, key);
  if (!node.isBool()) mistyped(key, "a boolean");
  return node.asBool();
}

double requireTime(std::optional<json::Node> value, const char* key) { return timeOf(member(value, key), key); }

std::string requireString(std::optional<json::Node> value, const char* key) {
  const json::Node node = member(value, key);
  if (!node.isString()) mistyped(key, "a string");
  return std::string(node.asString());
}

std::optional<bool> optionalBool(std::optional<json::Node> value, const char* key) {
  const std::optional<json::Node> node = present(value);
  if (!node) return std::nullopt;
  if (!node->isBool()) mistyped(key, "a boolean");
  return node->asBool();
}

std::optional<double> optionalTime(std::optional<json::Node> value, const char* key) {
  const std::optional<json::Node> node = present(value);
  if (!node) return std::nullopt;
  return timeOf(*node, key);
}

std::optional<std::string> optionalString(std::optional<json::Node> value, const char* key) {
  const std::optional<json::Node> node = present(value);
  if (!node) return std::nullopt;
  if (!node->isString()) mistyped(key, "a string");
  return std::string(node->asString());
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

std::string_view timeText(double time, char (&buffer)[32]) {
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, time);
  (void)ec;
  return std::string_view(buffer, static_cast<size_t>(end - buffer));
}

}  // namespace tavix::record_json
