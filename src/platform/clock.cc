/*
 * Reads the realtime clock and shifts it back by kReferenceOffset seconds from the Unix epoch.
 */
#include "platform/clock.h"

#include <time.h>

namespace tavix::clock {

double now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return (static_cast<double>(ts.tv_sec) - kReferenceOffset) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace tavix::clock
