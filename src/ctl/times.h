#pragma once
// Points in time as tavix-capturectl reads them from a command line and
// shows them: seconds since 2001-01-01T00:00:00Z, as the store keeps them.

#include <optional>
#include <string>
#include <string_view>

namespace tavix::CaptureCtl {

// A point in time given on the command line (--since), as seconds since 2001:
// a duration before `now` ("90s", "15m", "1h30m", "2d", "1w", with an
// optional " ago"), "today", "yesterday", or a local time "2025-03-04",
// "2025-03-04 10:12[:46[.250]]", "10:12[:46]" (today), or ISO 8601 with a
// zone ("2025-03-04T09:12:46Z", "2025-03-04T09:12:46.250Z", "...+01:00").
// Nothing when the text is none of these.
std::optional<double> parseTime(std::string_view text, double now);

// The time given to a command-line option (`option` names it in the message)
// as parseTime reads it; throws the ctl's Failure saying what is accepted.
double requireTime(std::string_view option, std::string_view text, double now);

// A point in time as ISO 8601 in UTC to the millisecond (cut, not rounded),
// "2025-03-04T09:12:46.250Z"; nothing when it is not a representable time.
std::optional<std::string> isoTime(double at);

// A point in time as local time, "2025-01-02 14:03:12" (with the zone's
// abbreviation after it when `withZone`).
std::string localTime(double at, bool withZone = false);

}  // namespace tavix::CaptureCtl
