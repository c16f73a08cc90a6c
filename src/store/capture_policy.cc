/*
 * Encodes and decodes the policy and connection records, and makes a fresh policy. Each fromJSON
 * first tries a flat read of its four known keys into FlatValue slots; when that read returns
 * false, it parses the text as a general object and takes the same keys from it. Either way, one
 * template (policyOf or connectionOf) applies the required and optional type checks to the values.
 * Each toJSON hands record_json::write a lambda that emits the members in a fixed order and leaves
 * absent optionals out.
 */
#include "store/capture_policy.h"

#include <uuid/uuid.h>

#include "text/unicode_text.h"
#include "store/record_json.h"

namespace tavix {

// The 16 random bytes are printed as 36 lower-case characters plus a terminating NUL, hence the
// 37-byte buffer. switchedOnAt is set only for an enabled policy, so make(false, 7) gives
// enabledAt 7 and no switchedOnAt.
CapturePolicy CapturePolicy::make(bool enabled, double now) {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return CapturePolicy{enabled, std::string(text, 36), now, enabled ? std::optional<double>(now) : std::nullopt};
}

namespace {

// The slot order is the contract: values[i] in policyOf and connectionOf is the key at index i
// here, so values[2] is "enabledAt". Reordering one list without the other would mix the fields
// up.
constexpr std::array<std::string_view, 4> kPolicyKeys{"enabled", "generation", "enabledAt", "switchedOnAt"};
constexpr std::array<std::string_view, 4> kConnectionKeys{"connectedAt", "lastEventAt", "lastEvent", "pluginVersion"};

// The records from their members' values (json::Node or FlatValue).
template <class V>
CapturePolicy policyOf(const std::optional<V> (&values)[4]) {
  using namespace record_json;
  return CapturePolicy{requireBool(values[0], "enabled"), requireString(values[1], "generation"),
                       requireTime(values[2], "enabledAt"), optionalTime(values[3], "switchedOnAt")};
}

template <class V>
CaptureConnection connectionOf(const std::optional<V> (&values)[4]) {
  using namespace record_json;
  CaptureConnection connection;
  connection.connectedAt = requireTime(values[0], "connectedAt");
  connection.lastEventAt = optionalTime(values[1], "lastEventAt");
  connection.lastEvent = optionalString(values[2], "lastEvent");
  connection.pluginVersion = optionalString(values[3], "pluginVersion");
  return connection;
}

}  // namespace

CapturePolicy CapturePolicy::fromJSON(std::string_view text) {
  using namespace record_json;
  std::optional<FlatValue> flat[4];
  if (readFlat(text, kPolicyKeys, flat)) return policyOf(flat);
  const Fields<4> fields(readObject(text, "policy"), kPolicyKeys);
  return policyOf(fields.values);
}

std::string CapturePolicy::toJSON() const {
  std::string out;
  toJSON(out);
  return out;
}

// Members go out in this order, which the tests compare byte for byte; a policy on since 5 and
// switched on at 9 writes enabled, generation, enabledAt, then switchedOnAt.
void CapturePolicy::toJSON(std::string& text) const {
  record_json::write(
      [&](auto& out) {
        out.flag("enabled", enabled);
        out.text("generation", generation);
        out.time("enabledAt", enabledAt);
        if (switchedOnAt) out.time("switchedOnAt", *switchedOnAt);
      },
      text);
}

// False whenever no version is stored, even against an empty `than`; otherwise the comparison is
// numeric-aware, so "1.9.2" is older than "1.10.0".
bool CaptureConnection::pluginIsOlder(std::string_view than) const {
  return pluginVersion && text::compareNumeric(*pluginVersion, than) < 0;
}

CaptureConnection CaptureConnection::fromJSON(std::string_view text) {
  using namespace record_json;
  std::optional<FlatValue> flat[4];
  if (readFlat(text, kConnectionKeys, flat)) return connectionOf(flat);
  const Fields<4> fields(readObject(text, "connection"), kConnectionKeys);
  return connectionOf(fields.values);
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
