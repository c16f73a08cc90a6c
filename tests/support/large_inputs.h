#pragma once
// Large inputs of a rule's worst shape, and a guard that stops a test which
// never ends. The guard is no speed check: its limit is a minute, far more
// than any linear rule needs for these sizes (seconds even under the
// sanitizers) and far less than a rule that rescans what it has passed would
// take (many minutes at several megabytes).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <string>
#include <string_view>

namespace tavix::testing {

// `unit` written `times` times.
inline std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

inline constexpr std::chrono::seconds kHangGuard{60};

// Runs `work` on another thread and waits for it at most `limit`. A rule
// still running then has no way to be stopped: the test program ends with a
// message naming the case.
template <class Work>
void finishesWithin(std::string_view name, Work&& work, std::chrono::seconds limit = kHangGuard) {
  std::packaged_task<void()> task(std::forward<Work>(work));
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%.*s: still running after %lld seconds; stopping the test program\n",
                 static_cast<int>(name.size()), name.data(), static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
  done.get();  // rethrows a failure of the work itself
}

}  // namespace tavix::testing
