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

// The offset of the first byte at or after `from` that needs an escape, or
// the text's end: eight bytes at a time while no byte in them needs one (a
// control character, '"' or '\\').
size_t nextEscape(std::string_view text, size_t from) {
  constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  auto zeroByte = [](uint64_t x) { return (x - ones) & ~x & highs; };
  size_t i = from;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    // A byte below 0x20 (its high bit clear and below 0x20 once 0x20 is
    // taken away), a '"' or a '\\' (a zero byte after the xor).
    const uint64_t control = (word - 0x2020202020202020ULL) & ~word & highs;
    if ((control | zeroByte(word ^ (ones * '"')) | zeroByte(word ^ (ones * '\\'))) != 0) break;
  }
  for (; i < text.size(); ++i) {
    if (kEscapes.size[static_cast<unsigned char>(text[i])] != 0) return i;
  }
  return i;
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
  size_t size = 2 + text.size();
  for (size_t i = nextEscape(text, 0); i < text.size(); i = nextEscape(text, i + 1)) {
    size += kEscapes.size[static_cast<unsigned char>(text[i])] - 1;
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
