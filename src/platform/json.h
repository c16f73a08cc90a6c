#pragma once
// The program's JSON value, reader and writer.
//
// A value keeps numbers as their source text, so an echoed id or a stored
// argument is written back byte for byte as it was received. Objects keep
// their members in received order; a duplicate key keeps one member, at the
// first one's place with the last one's value.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavix::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

  // Defined below, where Member is complete (objects hold Members, which
  // hold Values).
  Value();  // null
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  static Value null();
  static Value boolean(bool b);
  // A number from its JSON source text; the text must be a valid JSON number.
  static Value numberText(std::string text);
  // A number written in its shortest form that reads back as the same double.
  // The value must be finite.
  static Value number(double d);
  static Value number(int64_t i);
  static Value string(std::string s);
  static Value array();  // empty
  static Value array(Array items);
  static Value object();  // empty
  static Value object(Object members);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }

  // Accessors; calling one for another kind throws std::bad_variant_access.
  bool asBool() const { return std::get<bool>(data_); }
  const std::string& numberText() const { return std::get<NumberText>(data_).text; }
  std::optional<double> asDouble() const;  // the number's value, if it is a number
  const std::string& asString() const { return std::get<std::string>(data_); }
  std::string& asString() { return std::get<std::string>(data_); }
  const Array& asArray() const { return std::get<Array>(data_); }
  Array& asArray() { return std::get<Array>(data_); }
  const Object& asObject() const { return std::get<Object>(data_); }
  Object& asObject() { return std::get<Object>(data_); }

  // Object helpers (the value must be an object for set/erase; find answers
  // nullptr for any other kind).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // The member's value if it is a string.
  const std::string* findString(std::string_view key) const;
  // Replaces the value of an existing member in place, or appends a member.
  void set(std::string key, Value value);
  bool erase(std::string_view key);

  bool operator==(const Value& other) const;

 private:
  struct NumberText {
    std::string text;
    bool operator==(const NumberText&) const = default;
  };
  std::variant<std::monostate, bool, NumberText, std::string, Array, Object> data_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member&) const = default;
};

// Value's special members, here where Member is complete.
inline Value::Value() = default;
inline Value::~Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;

// Extra bytes that must be readable after the end of a text handed to
// Reader::parsePadded (their content does not matter).
inline constexpr size_t kReadPadding = 64;

// An array that a caller refuses by its length alone, whatever it holds:
// the array at `path` (member names, from the value being built down) with
// more than `most` elements.
struct ArrayCap {
  std::vector<std::string_view> path;
  size_t most;
};

// A reusable, validating reader: RFC 8259 JSON only, valid UTF-8 only. Keep
// one per thread and reuse it; it keeps its buffers between documents.
class Reader {
 public:
  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The value of the text, or nothing when it is not one JSON document.
  std::optional<Value> parse(std::string_view text);
  // The same, for a text followed by at least kReadPadding readable bytes.
  std::optional<Value> parsePadded(std::string_view text);
  // The same, but when the document is an object, the value of its member
  // `deferred` is only checked, not built: it reads as null until
  // takeDeferred() builds it. A caller that may not need a large member saves
  // its copy. The text must stay in place until then.
  std::optional<Value> parsePaddedDeferring(std::string_view text, std::string_view deferred);
  // The deferred member's value in the last document read (null when absent).
  // With a cap, an array at its path that has more than cap->most elements
  // is built with its first cap->most + 1 only, so that a caller refusing it
  // for its length does not pay for building the rest (already checked).
  Value takeDeferred(const ArrayCap* cap = nullptr);
  // When the deferred member is an object: its member `key` when that is a
  // string, found without building anything (the last of duplicates counts).
  std::optional<std::string> deferredString(std::string_view key);

 private:
  std::optional<Value> read(std::string_view text, const std::string_view* deferred);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses one document with a reader of the calling thread; throws JsonError.
Value parse(std::string_view text);

struct WriteOptions {
  bool sortKeys = false;     // object keys in ascending byte (code point) order
  bool escapeSlash = false;  // "/" written as "\/"
};

// Compact JSON: no white space between tokens, non-ASCII as UTF-8, control
// characters as their short escape where JSON has one and \u00XX otherwise.
void write(const Value& value, std::string& out, WriteOptions options = {});
std::string toString(const Value& value, WriteOptions options = {});
// A JSON string literal, quotes included.
void writeString(std::string_view text, std::string& out, bool escapeSlash);

}  // namespace tavix::json
