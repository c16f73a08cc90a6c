/*
 * Reads and writes an Asking record as JSON. fromJSON first tries a flat reader and, only if it
 * declines, reads a general object; both fill nine optional values in kKeys order, which askingOf
 * turns into the record. members lists the fields once for any sink, so toJSON writes them and
 * jsonSize measures the same sequence. Optional fields are emitted only when set.
 */
#include "store/asking.h"

#include "json/json_error.h"
#include "store/record_json.h"

namespace tavix {

namespace {

// askingOf reads value[i] by position, so this order must match its indices.
constexpr std::array<std::string_view, 9> kKeys{"generation", "promptKey", "bridge", "request",   "asked",
                                                "stopped",    "answered",  "laterTurns", "repeated"};

// The record from its members' values (json::Node or FlatValue).
template <class V>
Asking askingOf(const std::optional<V> (&value)[9]) {
  using namespace record_json;
  Asking asking;
  asking.generation = requireString(value[0], "generation");
  asking.promptKey = optionalString(value[1], "promptKey");
  asking.bridge = optionalString(value[2], "bridge");
  asking.request = optionalString(value[3], "request");
  asking.asked = requireBool(value[4], "asked");
  asking.stopped = requireBool(value[5], "stopped");
  asking.answered = requireBool(value[6], "answered");
  // A null laterTurns is treated like an absent one, leaving the field unset; any other value must
  // be an array of strings.
  if (const std::optional<V> turns = value[7]; turns && !turns->isNull()) {
    if (!turns->isArray()) throw JsonError("the record's \"laterTurns\" is not an array");
    std::vector<std::string> ids;
    for (const V id : turns->elements()) {
      if (!id.isString()) throw JsonError("the record's \"laterTurns\" holds a value that is not a string");
      ids.emplace_back(id.asString());
    }
    asking.laterTurns = std::move(ids);
  }
  asking.repeated = optionalBool(value[8], "repeated");
  return asking;
}

}  // namespace

Asking Asking::fromJSON(std::string_view text) {
  using namespace record_json;
  std::optional<FlatValue> flat[9];
  // When readFlat returns false, the same text is read again through the general object reader.
  if (readFlat(text, kKeys, flat)) return askingOf(flat);
  const Fields<9> fields(readObject(text, "ask"), kKeys);
  return askingOf(fields.values);
}

std::string Asking::toJSON() const {
  std::string out;
  toJSON(out);
  return out;
}

void Asking::toJSON(std::string& text) const {
  record_json::write([&](auto& out) { members(out); }, text);
}

size_t Asking::jsonSize() const {
  record_json::Measure measure;
  members(measure);
  return measure.size();
}

// Fields are emitted in this fixed order; absent optionals are skipped rather than written as
// null.
template <class Sink>
void Asking::members(Sink& out) const {
  out.text("generation", generation);
  if (promptKey) out.text("promptKey", *promptKey);
  if (bridge) out.text("bridge", *bridge);
  if (request) out.text("request", *request);
  out.flag("asked", asked);
  out.flag("stopped", stopped);
  out.flag("answered", answered);
  if (laterTurns) out.texts("laterTurns", *laterTurns);
  if (repeated) out.flag("repeated", *repeated);
}

}  // namespace tavix
