#include "store/asking.h"

#include "platform/errors.h"
#include "store/record_json.h"

namespace tavix {

Asking Asking::fromJSON(std::string_view text) {
  using namespace record_json;
  const json::Node value = readObject(text, "ask");
  Asking asking;
  asking.generation = requireString(value, "generation");
  asking.promptKey = optionalString(value, "promptKey");
  asking.bridge = optionalString(value, "bridge");
  asking.request = optionalString(value, "request");
  asking.asked = requireBool(value, "asked");
  asking.stopped = requireBool(value, "stopped");
  asking.answered = requireBool(value, "answered");
  if (const std::optional<json::Node> turns = value.find("laterTurns"); turns && !turns->isNull()) {
    if (!turns->isArray()) throw JsonError("the record's \"laterTurns\" is not an array");
    std::vector<std::string> ids;
    for (const json::Node id : turns->elements()) {
      if (!id.isString()) throw JsonError("the record's \"laterTurns\" holds a value that is not a string");
      ids.emplace_back(id.asString());
    }
    asking.laterTurns = std::move(ids);
  }
  asking.repeated = optionalBool(value, "repeated");
  return asking;
}

std::string Asking::toJSON() const {
  return record_json::write([&](auto& out) {
    out.text("generation", generation);
    if (promptKey) out.text("promptKey", *promptKey);
    if (bridge) out.text("bridge", *bridge);
    if (request) out.text("request", *request);
    out.flag("asked", asked);
    out.flag("stopped", stopped);
    out.flag("answered", answered);
    if (laterTurns) out.texts("laterTurns", *laterTurns);
    if (repeated) out.flag("repeated", *repeated);
  });
}

}  // namespace tavix
