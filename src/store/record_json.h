#pragma once
// The store's small records (policy, connection, ask record) go straight
// between their bytes and their structs: a record's text is read into a
// document of a reader kept by the thread and its members taken from there,
// and a record is written straight into one string, measured first so that
// the string is reserved once: at its exact length, or a few bytes more for
// a record with points in time (each counted at its longest).
//
// Reading checks every required key and every type exactly; an optional key
// that is missing or null is absent; unknown keys are ignored; a duplicate key
// counts with its last value. Failures throw JsonError. A record in the
// plain form this program writes is read in one quick pass over its bytes
// (readFlat); any other text goes through the JSON reader, which decides.
//
// Writing gives compact JSON with members in the order written, "/" not
// escaped, non-ASCII as UTF-8 and control characters escaped: the bytes that
// json::write gives for the same members.

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"

namespace tavix::record_json {

// The text as one JSON object (`record` names the record in the error). The
// node stays valid until the next readObject on this thread and while the
// text stays in place.
json::Node readObject(std::string_view text, const char* record);

// The values of the record's members with the given keys (nothing for a key
// that is missing), found in one walk over the object's members.
template <size_t N>
struct Fields {
  Fields(json::Node object, const std::array<std::string_view, N>& keys) {
    for (const json::Node::Member member : object.members()) {
      for (size_t i = 0; i < N; ++i) {
        if (member.key == keys[i]) {
          values[i] = member.value;
          break;
        }
      }
    }
  }
  std::optional<json::Node> values[N];
};

// A member's value as the quick reading finds it: a literal, a number, a
// string with no escape in it, or an array of such strings; the part of
// json::Node's interface that the records use.
class FlatValue {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array };
  FlatValue() = default;
  FlatValue(Kind kind, std::string_view text) : kind_(kind), text_(text) {}

  bool isNull() const { return kind_ == Kind::Null; }
  bool isBool() const { return kind_ == Kind::Bool; }
  bool isNumber() const { return kind_ == Kind::Number; }
  bool isString() const { return kind_ == Kind::String; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool asBool() const { return text_ == "true"; }
  std::string_view numberText() const { return text_; }
  std::string_view asString() const { return text_; }

  // The strings of an array, in order.
  class Elements {
   public:
    class iterator {
     public:
      explicit iterator(std::string_view rest) : rest_(rest) {}
      FlatValue operator*() const { return FlatValue(Kind::String, rest_.substr(1, rest_.find('"', 1) - 1)); }
      iterator& operator++() {
        const size_t end = rest_.find('"', 1) + 1;
        rest_.remove_prefix(end < rest_.size() ? end + 1 : end);  // the string and its comma
        return *this;
      }
      bool operator!=(const iterator& other) const { return rest_.size() != other.rest_.size(); }

     private:
      std::string_view rest_;
    };
    explicit Elements(std::string_view text) : text_(text) {}
    iterator begin() const { return iterator(text_); }
    iterator end() const { return iterator(text_.substr(text_.size())); }

   private:
    std::string_view text_;  // between the brackets
  };
  Elements elements() const { return Elements(text_); }

 private:
  Kind kind_ = Kind::Null;
  // A literal's or number's text, a string's bytes between its quotes, or
  // an array's text between its brackets.
  std::string_view text_;
};

// Reads the members of a record written in the plain form this program
// writes: a compact object (no white space) whose keys and strings hold
// ASCII without escapes or control characters, and whose values are
// literals, JSON numbers, such strings or arrays of such strings. False for
// any other text, which may well be a record too: the JSON reader then
// reads it.
class FlatReader {
 public:
  explicit FlatReader(std::string_view text) : text_(text) {}
  // The next member; false at the end of the object, or at anything the
  // quick reading does not take (then failed()).
  bool next(std::string_view& key, FlatValue& value);
  bool failed() const { return failed_; }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  bool string(std::string_view& out);
  bool number();
  std::string_view text_;
  size_t at_ = 0;
  bool failed_ = false;
};

// The values of the record's members with the given keys (nothing for a key
// that is missing) when the quick reading takes the text; false otherwise.
template <size_t N>
bool readFlat(std::string_view text, const std::array<std::string_view, N>& keys,
              std::optional<FlatValue> (&values)[N]) {
  FlatReader reader(text);
  std::string_view key;
  FlatValue value;
  while (reader.next(key, value)) {
    for (size_t i = 0; i < N; ++i) {
      if (key == keys[i]) {
        values[i] = value;
        break;
      }
    }
  }
  return !reader.failed();
}

[[noreturn]] void mistyped(const char* key, const char* type);
[[noreturn]] void missing(const char* key);
// A number's value as strtod reads its text.
double numberValue(std::string_view text);

template <class V>
V member(const std::optional<V>& value, const char* key) {
  if (!value) missing(key);
  return *value;
}
// The member's value unless it is missing or null.
template <class V>
std::optional<V> present(const std::optional<V>& value) {
  if (value && value->isNull()) return std::nullopt;
  return value;
}
template <class V>
double timeOf(const V& value, const char* key) {
  if (!value.isNumber()) mistyped(key, "a number");
  const double d = numberValue(value.numberText());
  if (!std::isfinite(d)) mistyped(key, "a point in time");
  return d;
}

// A required member's value of the given type (`value` is the member's,
// nothing when it is missing); JsonError when missing or mistyped. `V` is
// json::Node or FlatValue.
template <class V>
bool requireBool(const std::optional<V>& value, const char* key) {
  const V node = member(value, key);
  if (!node.isBool()) mistyped(key, "a boolean");
  return node.asBool();
}
template <class V>
double requireTime(const std::optional<V>& value, const char* key) {
  return timeOf(member(value, key), key);
}
template <class V>
std::string requireString(const std::optional<V>& value, const char* key) {
  const V node = member(value, key);
  if (!node.isString()) mistyped(key, "a string");
  return std::string(node.asString());
}
// An optional member: absent when missing or null; JsonError when mistyped.
template <class V>
std::optional<bool> optionalBool(const std::optional<V>& value, const char* key) {
  const std::optional<V> node = present(value);
  if (!node) return std::nullopt;
  if (!node->isBool()) mistyped(key, "a boolean");
  return node->asBool();
}
template <class V>
std::optional<double> optionalTime(const std::optional<V>& value, const char* key) {
  const std::optional<V> node = present(value);
  if (!node) return std::nullopt;
  return timeOf(*node, key);
}
template <class V>
std::optional<std::string> optionalString(const std::optional<V>& value, const char* key) {
  const std::optional<V> node = present(value);
  if (!node) return std::nullopt;
  if (!node->isString()) mistyped(key, "a string");
  return std::string(node->asString());
}

// The length of the text written as a JSON string literal, quotes included.
size_t stringSize(std::string_view text);
// Appends the text as a JSON string literal, quotes included.
void appendString(std::string_view text, std::string& out);
// Writes the same stringSize(text) bytes at `out`; answers their end.
char* putString(std::string_view text, char* out);
// The shortest text that reads back as the same double (finite only), at
// most kLongestTime bytes long.
std::string_view timeText(double time, char (&buffer)[32]);
inline constexpr size_t kLongestTime = 24;

// Writes one object member by member (text, flag, time or texts: a string,
// a boolean, a point in time, an array of strings), or only measures it. A
// record's writer runs its members through a Measure and then through a Write
// into a string reserved at the measured length. A key is one of the
// record's own names, in lower camel case: none of its bytes needs an
// escape, so it is written between quotes as it is.
class Measure {
 public:
  void text(std::string_view key, std::string_view text) { add(key, stringSize(text)); }
  void flag(std::string_view key, bool value) { add(key, value ? 4 : 5); }
  // A point in time counts as its longest text (24 bytes), so that it is
  // worked out once, when written.
  void time(std::string_view key, double) { add(key, kLongestTime); }
  // A member whose value is an array of strings.
  template <class Strings>
  void texts(std::string_view key, const Strings& texts) {
    size_t size = 2 + (texts.empty() ? 0 : texts.size() - 1);
    for (const auto& text : texts) size += stringSize(text);
    add(key, size);
  }
  // The object's length, braces included.
  size_t size() const { return size_ + (members_ == 0 ? 2 : 1 + members_); }

 private:
  void add(std::string_view key, size_t value) {
    size_ += key.size() + 3 + value;
    ++members_;
  }
  size_t size_ = 0, members_ = 0;
};

class Write {
 public:
  // Writes into `out` (emptied), which should hold `reserve` bytes when done.
  Write(std::string& out, size_t reserve) : out_(out) {
    out_.clear();
    out_.reserve(reserve);
    out_ += '{';
  }
  void text(std::string_view key, std::string_view text) {
    keyOf(key);
    appendString(text, out_);
  }
  void flag(std::string_view key, bool value) {
    keyOf(key);
    out_ += value ? "true" : "false";
  }
  void time(std::string_view key, double time) {
    keyOf(key);
    char buffer[32];
    out_ += timeText(time, buffer);
  }
  template <class Strings>
  void texts(std::string_view key, const Strings& texts) {
    keyOf(key);
    out_ += '[';
    bool first = true;
    for (const auto& text : texts) {
      if (!first) out_ += ',';
      first = false;
      appendString(text, out_);
    }
    out_ += ']';
  }
  // Closes the object.
  void end() { out_ += '}'; }

 private:
  void keyOf(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  std::string& out_;
  bool first_ = true;
};

// The record's bytes, in `out` (its contents replaced): `members(sink)` is
// called with a Measure and then with a Write.
template <class Members>
void write(Members&& members, std::string& out) {
  Measure measure;
  members(measure);
  Write write(out, measure.size());
  members(write);
  write.end();
}
// The same in a string of its own.
template <class Members>
std::string write(Members&& members) {
  std::string out;
  write(members, out);
  return out;
}

}  // namespace tavix::record_json
