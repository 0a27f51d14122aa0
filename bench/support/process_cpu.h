#pragma once
// What kolvi-bench steady and kolvi-plain-reader measure and print alike: the
// CPU time of the whole process (every thread, user and system) over a steady
// stream, per packet received.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace bench {

// User plus system time of every thread of this process so far.
inline std::chrono::microseconds ProcessCpuTime() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& tv) {
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// Prints "received=K lost=L cpu_us_per_packet=X elapsed_s=T"; lost is what the
// peer sent (count) and the consumer never took.
inline void PrintSteady(uint64_t count, uint64_t received, std::chrono::microseconds cpu,
                        double elapsedSeconds) {
  long long lost = static_cast<long long>(count) - static_cast<long long>(received);
  double perPacket =
      received > 0 ? static_cast<double>(cpu.count()) / static_cast<double>(received) : 0.0;
  std::printf("received=%llu lost=%lld cpu_us_per_packet=%.3f elapsed_s=%.6f\n",
              static_cast<unsigned long long>(received), lost, perPacket, elapsedSeconds);
  std::fflush(stdout);
}

}  // namespace bench
