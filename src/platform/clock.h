#pragma once
// Points in time: seconds since 2001-01-01T00:00:00Z as a double.

namespace tavix::clock {

// Seconds between the Unix epoch and 2001-01-01T00:00:00Z.
inline constexpr double kReferenceOffset = 978'307'200.0;

// The current time as seconds since 2001-01-01T00:00:00Z.
double now();

}  // namespace tavix::clock
