#pragma once
// The two small records at the top of the capture folder: "policy.json"
// (whether capture is on, and in which generation) and "connection.json"
// (when a receiver last shook hands and last stored an event).
//
// Points in time are seconds since 2001-01-01T00:00:00Z, written as JSON
// numbers. Each record is read from its bytes and written to them directly
// (store/record_json.h says how). Encoding leaves absent optionals out.

#include <optional>
#include <string>
#include <string_view>

namespace tavix {

struct CapturePolicy {
  bool enabled = false;
  std::string generation;
  // When the generation was made.
  double enabledAt = 0;
  // When capture was last switched on (from off, or in a new policy that is
  // on). Absent in a policy that a program not keeping it wrote; readers that
  // do not know it ignore it.
  std::optional<double> switchedOnAt;

  // A policy with a freshly made generation (a random lower-case UUID),
  // switched on at `now` when `enabled`.
  static CapturePolicy make(bool enabled, double now);
  // When capture was last switched on, as far as the record says: the
  // generation's start when it does not say.
  double lastSwitchedOn() const { return switchedOnAt.value_or(enabledAt); }

  // The record in the text; JsonError when it is none.
  static CapturePolicy fromJSON(std::string_view text);
  // The record's text.
  std::string toJSON() const;
  // The same in `out` (its contents replaced).
  void toJSON(std::string& out) const;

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

  static CaptureConnection fromJSON(std::string_view text);
  std::string toJSON() const;
  void toJSON(std::string& out) const;

  bool operator==(const CaptureConnection&) const = default;
};

}  // namespace tavix
