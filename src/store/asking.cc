#include "store/asking.h"

#include "platform/errors.h"
#include "store/capture_policy.h"

namespace tavix {

Asking Asking::fromJSON(const json::Value& value) {
  using namespace record_json;
  requireObject(value, "ask");
  Asking asking;
  asking.generation = requireString(value, "generation");
  asking.promptKey = optionalString(value, "promptKey");
  asking.bridge = optionalString(value, "bridge");
  asking.request = optionalString(value, "request");
  asking.asked = requireBool(value, "asked");
  asking.stopped = requireBool(value, "stopped");
  asking.answered = requireBool(value, "answered");
  if (const json::Value* turns = value.find("laterTurns"); turns != nullptr && !turns->isNull()) {
    if (!turns->isArray()) throw JsonError("the record's \"laterTurns\" is not an array");
    std::vector<std::string> ids;
    ids.reserve(turns->asArray().size());
    for (const json::Value& id : turns->asArray()) {
      if (!id.isString()) throw JsonError("the record's \"laterTurns\" holds a value that is not a string");
      ids.push_back(id.asString());
    }
    asking.laterTurns = std::move(ids);
  }
  asking.repeated = optionalBool(value, "repeated");
  return asking;
}

json::Value Asking::toJSON() const {
  json::Object members;
  members.reserve(9);
  members.push_back({"generation", json::Value::string(generation)});
  if (promptKey) members.push_back({"promptKey", json::Value::string(*promptKey)});
  if (bridge) members.push_back({"bridge", json::Value::string(*bridge)});
  if (request) members.push_back({"request", json::Value::string(*request)});
  members.push_back({"asked", json::Value::boolean(asked)});
  members.push_back({"stopped", json::Value::boolean(stopped)});
  members.push_back({"answered", json::Value::boolean(answered)});
  if (laterTurns) {
    json::Array ids;
    ids.reserve(laterTurns->size());
    for (const std::string& id : *laterTurns) ids.push_back(json::Value::string(id));
    members.push_back({"laterTurns", json::Value::array(std::move(ids))});
  }
  if (repeated) members.push_back({"repeated", json::Value::boolean(*repeated)});
  return json::Value::object(std::move(members));
}

}  // namespace tavix
