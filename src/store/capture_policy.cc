#include "store/capture_policy.h"

#include <uuid/uuid.h>

#include <cmath>

#include "platform/errors.h"
#include "text/unicode_text.h"

namespace tavix {

namespace record_json {
namespace {

[[noreturn]] void mistyped(const char* key, const char* type) {
  throw JsonError(std::string("the record's \"") + key + "\" is not " + type);
}

const json::Value& member(const json::Value& object, const char* key) {
  const json::Value* value = object.find(key);
  if (value == nullptr) throw JsonError(std::string("the record has no \"") + key + "\"");
  return *value;
}

double timeOf(const json::Value& value, const char* key) {
  std::optional<double> d = value.asDouble();
  if (!d || !std::isfinite(*d)) mistyped(key, "a point in time");
  return *d;
}

}  // namespace

const json::Value& requireObject(const json::Value& value, const char* record) {
  if (!value.isObject()) throw JsonError(std::string("a ") + record + " record must be a JSON object");
  return value;
}

bool requireBool(const json::Value& object, const char* key) {
  const json::Value& value = member(object, key);
  if (!value.isBool()) mistyped(key, "a boolean");
  return value.asBool();
}

double requireTime(const json::Value& object, const char* key) {
  const json::Value& value = member(object, key);
  if (!value.isNumber()) mistyped(key, "a number");
  return timeOf(value, key);
}

std::string requireString(const json::Value& object, const char* key) {
  const json::Value& value = member(object, key);
  if (!value.isString()) mistyped(key, "a string");
  return value.asString();
}

std::optional<bool> optionalBool(const json::Value& object, const char* key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || value->isNull()) return std::nullopt;
  if (!value->isBool()) mistyped(key, "a boolean");
  return value->asBool();
}

std::optional<double> optionalTime(const json::Value& object, const char* key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || value->isNull()) return std::nullopt;
  if (!value->isNumber()) mistyped(key, "a number");
  return timeOf(*value, key);
}

std::optional<std::string> optionalString(const json::Value& object, const char* key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || value->isNull()) return std::nullopt;
  if (!value->isString()) mistyped(key, "a string");
  return value->asString();
}

}  // namespace record_json

CapturePolicy CapturePolicy::make(bool enabled, double now) {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return CapturePolicy{enabled, std::string(text, 36), now};
}

CapturePolicy CapturePolicy::fromJSON(const json::Value& value) {
  using namespace record_json;
  requireObject(value, "policy");
  return CapturePolicy{requireBool(value, "enabled"), requireString(value, "generation"),
                       requireTime(value, "enabledAt")};
}

json::Value CapturePolicy::toJSON() const {
  return json::Value::object({
      {"enabled", json::Value::boolean(enabled)},
      {"generation", json::Value::string(generation)},
      {"enabledAt", json::Value::number(enabledAt)},
  });
}

bool CaptureConnection::pluginIsOlder(std::string_view than) const {
  return pluginVersion && text::compareNumeric(*pluginVersion, than) < 0;
}

CaptureConnection CaptureConnection::fromJSON(const json::Value& value) {
  using namespace record_json;
  requireObject(value, "connection");
  CaptureConnection connection;
  connection.connectedAt = requireTime(value, "connectedAt");
  connection.lastEventAt = optionalTime(value, "lastEventAt");
  connection.lastEvent = optionalString(value, "lastEvent");
  connection.pluginVersion = optionalString(value, "pluginVersion");
  return connection;
}

json::Value CaptureConnection::toJSON() const {
  json::Object members;
  members.reserve(4);
  members.push_back({"connectedAt", json::Value::number(connectedAt)});
  if (lastEventAt) members.push_back({"lastEventAt", json::Value::number(*lastEventAt)});
  if (lastEvent) members.push_back({"lastEvent", json::Value::string(*lastEvent)});
  if (pluginVersion) members.push_back({"pluginVersion", json::Value::string(*pluginVersion)});
  return json::Value::object(std::move(members));
}

}  // namespace tavix
