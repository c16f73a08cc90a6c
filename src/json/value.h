#pragma once
// The program's JSON value.
//
// A value keeps numbers as their source text, so an echoed id or a stored
// argument is written back byte for byte as it was received. Objects keep
// their members in received order; a duplicate key keeps one member, at the
// first one's place with the last one's value.

#include <cstdint>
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

  // Accessors for the value's own kind, as Node's: for another kind the
  // answer is false, empty or nothing.
  bool asBool() const { return kind() == Kind::Bool && std::get<bool>(data_); }
  const std::string& numberText() const;
  std::optional<double> asDouble() const;  // the number's value, if it is a number
  const std::string& asString() const;
  const Array& asArray() const;
  const Object& asObject() const;
  // The contents to change in place; the value must be of that kind
  // (std::bad_variant_access otherwise).
  std::string& mutableString() { return std::get<std::string>(data_); }
  Array& mutableArray() { return std::get<Array>(data_); }
  Object& mutableObject() { return std::get<Object>(data_); }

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

}  // namespace tavix::json
