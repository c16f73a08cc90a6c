// Differential check of our JSON reader against simdjson's DOM parser, which
// validates the whole document: both must accept exactly the same texts
// (nesting deeper than 1024 levels aside), and what we read must survive a
// write and a second read unchanged. The document read in place must write
// exactly as the value built from it, in every form, and a sorted write
// exactly as the value with its members sorted by their key strings.

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/json.h"

namespace {

// Whether our value is the DOM's element read with our rules: a duplicate
// key is one member, at the first one's place with the last one's value;
// numbers compare by value (the DOM keeps no source text).
bool same(const tavix::json::Value& v, simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::ARRAY: {
      if (!v.isArray()) return false;
      size_t i = 0;
      const simdjson::dom::array array = e.get_array().value_unsafe();
      for (simdjson::dom::element item : array) {
        if (i >= v.asArray().size() || !same(v.asArray()[i], item)) return false;
        ++i;
      }
      return i == v.asArray().size();
    }
    case element_type::OBJECT: {
      if (!v.isObject()) return false;
      std::vector<std::pair<std::string_view, simdjson::dom::element>> model;
      const simdjson::dom::object object = e.get_object().value_unsafe();
      for (simdjson::dom::key_value_pair field : object) {
        auto it = std::find_if(model.begin(), model.end(), [&](const auto& m) { return m.first == field.key; });
        if (it == model.end()) {
          model.emplace_back(field.key, field.value);
        } else {
          it->second = field.value;
        }
      }
      if (model.size() != v.asObject().size()) return false;
      for (size_t i = 0; i < model.size(); ++i) {
        if (v.asObject()[i].key != model[i].first || !same(v.asObject()[i].value, model[i].second)) return false;
      }
      return true;
    }
    case element_type::INT64: return v.isNumber() && v.asDouble() == static_cast<double>(e.get_int64().value_unsafe());
    case element_type::UINT64: return v.isNumber() && v.asDouble() == static_cast<double>(e.get_uint64().value_unsafe());
    case element_type::DOUBLE: return v.isNumber() && v.asDouble() == e.get_double().value_unsafe();
    case element_type::STRING: return v.isString() && v.asString() == e.get_string().value_unsafe();
    case element_type::BOOL: return v.isBool() && v.asBool() == e.get_bool().value_unsafe();
    case element_type::NULL_VALUE: return v.isNull();
  }
  return false;
}

// The value with every object's members put in key order by a sort of
// their key strings: what a sorted write must write, written as it stands.
tavix::json::Value keyOrdered(tavix::json::Value v) {
  if (v.isArray()) {
    for (tavix::json::Value& item : v.mutableArray()) item = keyOrdered(std::move(item));
  } else if (v.isObject()) {
    for (tavix::json::Member& m : v.mutableObject()) m.value = keyOrdered(std::move(m.value));
    std::sort(v.mutableObject().begin(), v.mutableObject().end(),
              [](const tavix::json::Member& x, const tavix::json::Member& y) { return x.key < y.key; });
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  static tavix::json::Reader reader;
  static simdjson::dom::parser dom;
  std::optional<tavix::json::Value> ours = reader.parse(text);
  simdjson::dom::element element;
  auto error = dom.parse(text).get(element);
  bool domAccepts = !error;
  bool tooDeep = error == simdjson::DEPTH_ERROR;
  // simdjson's DOM refuses numbers beyond its range (1e400, huge integers)
  // that we keep as text.
  bool bigInteger = error == simdjson::NUMBER_ERROR;
  if (ours.has_value() != domAccepts && !tooDeep && !(ours && bigInteger)) std::abort();
  if (!ours) return 0;
  if (domAccepts && !same(*ours, element)) std::abort();
  const tavix::json::Value ordered = keyOrdered(*ours);
  static tavix::json::Document document;
  if (!reader.read(text, document)) std::abort();
  // Sorted first: a large object's duplicate keys are found by the first
  // read of its members, and a sorted write needs them found otherwise.
  for (bool sorted : {true, false}) {
    for (bool slash : {false, true}) {
      std::string written = tavix::json::toString(*ours, {.sortKeys = sorted, .escapeSlash = slash});
      if (sorted && tavix::json::toString(ordered, {.escapeSlash = slash}) != written) std::abort();
      if (tavix::json::toString(document.root(), {.sortKeys = sorted, .escapeSlash = slash}) != written) std::abort();
      std::optional<tavix::json::Value> again = reader.parse(written);
      if (!again) std::abort();
      if (!sorted && !(*again == *ours)) std::abort();
    }
  }
  return 0;
}
