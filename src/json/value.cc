/*
 * Builds and reads the program's JSON values. Each factory puts one kind into the variant, and
 * every number is stored as text: either as given, or converted from a double or an integer. For a
 * value of another kind, the accessors answer a shared empty default instead of throwing. Object
 * helpers scan the members in order. set and erase require an object; find answers nullptr for any
 * other kind.
 */
#include "json/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "json/json_error.h"

namespace tavix::json {

Value Value::null() { return Value(); }

Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}

Value Value::numberText(std::string text) {
  Value v;
  v.data_ = NumberText{std::move(text)};
  return v;
}

Value Value::number(double d) {
  // JSON has no literal for infinity or NaN. A finite double's shortest round-trip form, such as
  // "0.1" for 0.1, fits easily in 64 bytes.
  if (!std::isfinite(d)) throw JsonError("a number that is not finite cannot be written as JSON");
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
  (void)ec;
  return numberText(std::string(buffer, end));
}

Value Value::number(int64_t i) { return numberText(std::to_string(i)); }

Value Value::string(std::string s) {
  Value v;
  v.data_ = std::move(s);
  return v;
}

Value Value::array() { return array(Array()); }
Value Value::object() { return object(Object()); }

Value Value::array(Array items) {
  Value v;
  v.data_ = std::move(items);
  return v;
}

Value Value::object(Object members) {
  Value v;
  v.data_ = std::move(members);
  return v;
}

namespace {
// What the accessors answer for a value of another kind.
const std::string kNoText;
// These defaults are handed out by reference, so they live at namespace scope rather than as
// temporaries.
const Array kNoElements;
const Object kNoMembers;
}  // namespace

const std::string& Value::numberText() const {
  const NumberText* number = std::get_if<NumberText>(&data_);
  return number ? number->text : kNoText;
}

const std::string& Value::asString() const {
  const std::string* text = std::get_if<std::string>(&data_);
  return text ? *text : kNoText;
}

const Array& Value::asArray() const {
  const Array* items = std::get_if<Array>(&data_);
  return items ? *items : kNoElements;
}

const Object& Value::asObject() const {
  const Object* members = std::get_if<Object>(&data_);
  return members ? *members : kNoMembers;
}

std::optional<double> Value::asDouble() const {
  if (!isNumber()) return std::nullopt;
  const std::string& text = numberText();
  // strtod rounds to the nearest double, gives infinity past the largest and
  // the nearest subnormal or zero below the smallest; the program keeps the
  // "C" locale, whose decimal point is '.'. (Not from_chars: some standard
  // libraries have it for integers only.)
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // The whole text must be consumed, so an empty text gives nothing while "1E+2" gives 100.0.
  if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
  return d;
}

const Value* Value::find(std::string_view key) const {
  if (!isObject()) return nullptr;
  for (const Member& m : asObject()) {
    // The first member with the key wins; set keeps keys unique, so at most one matches.
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  // The non-const overload reuses the const search, and the pointer it answers points into this
  // non-const object.
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

const std::string* Value::findString(std::string_view key) const {
  const Value* v = find(key);
  return v && v->isString() ? &v->asString() : nullptr;
}

void Value::set(std::string key, Value value) {
  Object& members = mutableObject();
  for (Member& m : members) {
    // An existing key keeps its position, so setting "a" on {"a":1,"b":2} gives {"a":"x","b":2}.
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  }
  members.push_back(Member{std::move(key), std::move(value)});
}

bool Value::erase(std::string_view key) {
  Object& members = mutableObject();
  auto it = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.key == key; });
  if (it == members.end()) return false;
  members.erase(it);
  return true;
}

// Numbers compare by their text, so "1.0" and "1" are unequal.
bool Value::operator==(const Value& other) const { return data_ == other.data_; }

}  // namespace tavix::json
