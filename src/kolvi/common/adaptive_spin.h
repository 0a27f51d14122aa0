#pragma once
// Spinning before sleeping pays only where what is waited for comes within
// microseconds: a reply from a peer on the same machine or wired LAN, the next
// packet of a flood. There it saves a wake-up on each side. Over the telescope's
// Wi-Fi a reply is milliseconds away and packets come tens of times a second, so
// every spin is lost CPU. A waiter therefore spins only while its waits have been
// short, and never where this process may use just one CPU: the spinner would
// keep that CPU from the very thread it waits for.
//
// Only a subscriber queue's consumer spins (common/bounded_queue.h), on its own
// thread: a flood taken by one consumer runs at about 1.5 times the rate with it
// (docs/performance.md). The io threads never spin, as a spin there would take a
// shared runtime's thread from the other clients, nor does Send's wait for its
// reply, which would buy only a round trip on the loopback.

#include <sched.h>

#include <atomic>
#include <chrono>

namespace kolvi {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

// True if this process may run on more than one CPU; read once.
inline bool MayUseSeveralCpus() {
  static const bool several = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
    return CPU_COUNT(&set) > 1;
  }();
  return several;
}

class AdaptiveSpin {
 public:
  using Clock = std::chrono::steady_clock;
  // About a round trip on the loopback or a wired LAN.
  static constexpr std::chrono::microseconds kBudget{100};
  // A wait counts as short up to this long: one that slept past the budget may
  // still have been short but for the wake-up's own latency, and a spin that
  // stopped for that reason would never start again. Still far less than the gaps
  // of any stream a telescope sends (2 kHz is 500 us).
  static constexpr std::chrono::microseconds kShort{250};

  // Calls ready() until it holds or the budget is spent, if waits have been short;
  // true if it held. Otherwise calls it once.
  template <typename Ready>
  bool Spin(Ready ready) {
    if (ready()) return true;
    if (!short_.load(std::memory_order_relaxed) || !MayUseSeveralCpus()) return false;
    auto until = Clock::now() + kBudget;
    for (unsigned i = 1;; ++i) {
      CpuRelax();
      if (ready()) return true;
      if (i % 64 == 0 && Clock::now() >= until) return false;
    }
  }

  // Records how long a whole wait took, spin and sleep together.
  void Record(Clock::duration waited) { short_.store(waited <= kShort, std::memory_order_relaxed); }

 private:
  std::atomic<bool> short_{false};
};

}  // namespace kolvi
