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
// counts with its last value. Failures throw JsonError.
//
// Writing gives compact JSON with members in the order written, "/" not
// escaped, non-ASCII as UTF-8 and control characters escaped: the bytes that
// json::write gives for the same members.

#include <array>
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

// A required member's value of the given type (`value` is the member's,
// nothing when it is missing); JsonError when missing or mistyped.
bool requireBool(std::optional<json::Node> value, const char* key);
double requireTime(std::optional<json::Node> value, const char* key);
std::string requireString(std::optional<json::Node> value, const char* key);
// An optional member: absent when missing or null; JsonError when mistyped.
std::optional<bool> optionalBool(std::optional<json::Node> value, const char* key);
std::optional<double> optionalTime(std::optional<json::Node> value, const char* key);
std::optional<std::string> optionalString(std::optional<json::Node> value, const char* key);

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
