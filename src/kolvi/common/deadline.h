#pragma once
// Deadlines from time-outs of any length. `now() + timeout` overflows for a
// time-out such as milliseconds::max() and lands in the past; these saturate at
// the clock's end instead, which waits forever.

#include <chrono>

namespace kolvi {

template <typename Rep, typename Period>
std::chrono::steady_clock::time_point DeadlineAfter(
    std::chrono::duration<Rep, Period> timeout,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  using Clock = std::chrono::steady_clock;
  if (timeout <= std::chrono::duration<Rep, Period>::zero()) return now;
  // Compared in the time-out's own unit, where the room left cannot overflow.
  auto room = Clock::time_point::max() - now;
  if (std::chrono::duration_cast<std::chrono::duration<double>>(timeout) >=
      std::chrono::duration_cast<std::chrono::duration<double>>(room)) {
    return Clock::time_point::max();
  }
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace kolvi
