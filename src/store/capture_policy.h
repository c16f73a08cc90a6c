#pragma once
// The two small records at the top of the capture folder: "policy.json"
// (whether capture is on, and in which generation) and "connection.json"
// (when a receiver last shook hands and last stored an event).
//
// Points in time are seconds since 2001-01-01T00:00:00Z, written as JSON
// numbers. Decoding checks every required key and every type exactly; an
// optional key that is missing or null is absent; unknown keys are ignored.
// Encoding leaves absent optionals out. Decoding failures throw JsonError.

#include <optional>
#include <string>

#include "json/json.h"

namespace tavix {

struct CapturePolicy {
  bool enabled = false;
  std::string generation;
  double enabledAt = 0;

  // A policy with a freshly made generation (a random lower-case UUID).
  static CapturePolicy make(bool enabled, double now);

  static CapturePolicy fromJSON(const json::Value& value);
  json::Value toJSON() const;

  bool operator==(const CapturePolicy&) const = default;
};

struct CaptureConnection {
  double connectedAt = 0;
  std::optional<double> lastEventAt;
  std::optional<std::string> lastEvent;
  std::optional<std::string> pluginVersion;

  // A new record: connected at `now`, nothing else known.
  static CaptureConnection startingAt(double now) {
    CaptureConnection connection;
    connection.connectedAt = now;
    return connection;
  }

  // True when a plug-in version is stored and orders strictly before `than`
  // (runs of digits compare by value, everything else by character).
  bool pluginIsOlder(std::string_view than) const;

  static CaptureConnection fromJSON(const json::Value& value);
  json::Value toJSON() const;

  bool operator==(const CaptureConnection&) const = default;
};

// Helpers shared by the record decoders of the store.
namespace record_json {

// The object itself, or JsonError naming the record.
const json::Value& requireObject(const json::Value& value, const char* record);
// A required member of the given type; JsonError when missing or mistyped.
bool requireBool(const json::Value& object, const char* key);
double requireTime(const json::Value& object, const char* key);
std::string requireString(const json::Value& object, const char* key);
// An optional member: absent when missing or null; JsonError when mistyped.
std::optional<bool> optionalBool(const json::Value& object, const char* key);
std::optional<double> optionalTime(const json::Value& object, const char* key);
std::optional<std::string> optionalString(const json::Value& object, const char* key);

}  // namespace record_json

}  // namespace tavix
