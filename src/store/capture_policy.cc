#include "store/capture_policy.h"

#include <uuid/uuid.h>

#include "text/unicode_text.h"
#include "store/record_json.h"

namespace tavix {

CapturePolicy CapturePolicy::make(bool enabled, double now) {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return CapturePolicy{enabled, std::string(text, 36), now};
}

CapturePolicy CapturePolicy::fromJSON(std::string_view text) {
  using namespace record_json;
  const Fields<3> fields(readObject(text, "policy"), {"enabled", "generation", "enabledAt"});
  return CapturePolicy{requireBool(fields.values[0], "enabled"), requireString(fields.values[1], "generation"),
                       requireTime(fields.values[2], "enabledAt")};
}

std::string CapturePolicy::toJSON() const {
  std::string out;
  toJSON(out);
  return out;
}

void CapturePolicy::toJSON(std::string& text) const {
  record_json::write(
      [&](auto& out) {
        out.flag("enabled", enabled);
        out.text("generation", generation);
        out.time("enabledAt", enabledAt);
      },
      text);
}

bool CaptureConnection::pluginIsOlder(std::string_view than) const {
  return pluginVersion && text::compareNumeric(*pluginVersion, than) < 0;
}

CaptureConnection CaptureConnection::fromJSON(std::string_view text) {
  using namespace record_json;
  const Fields<4> fields(readObject(text, "connection"), {"connectedAt", "lastEventAt", "lastEvent", "pluginVersion"});
  CaptureConnection connection;
  connection.connectedAt = requireTime(fields.values[0], "connectedAt");
  connection.lastEventAt = optionalTime(fields.values[1], "lastEventAt");
  connection.lastEvent = optionalString(fields.values[2], "lastEvent");
  connection.pluginVersion = optionalString(fields.values[3], "pluginVersion");
  return connection;
}

std::string CaptureConnection::toJSON() const {
  std::string out;
  toJSON(out);
  return out;
}

void CaptureConnection::toJSON(std::string& text) const {
  record_json::write(
      [&](auto& out) {
        out.time("connectedAt", connectedAt);
        if (lastEventAt) out.time("lastEventAt", *lastEventAt);
        if (lastEvent) out.text("lastEvent", *lastEvent);
        if (pluginVersion) out.text("pluginVersion", *pluginVersion);
      },
      text);
}

}  // namespace tavix
