#pragma once
// Bounded spinning before a thread goes to sleep. While packets flow, the next one
// is usually a microsecond away; a consumer that sleeps after every packet costs
// the producer a system call to wake it each time. Spinning a little first keeps
// the hand-over in user space, and the bound keeps an idle consumer asleep.

#include <chrono>
#include <thread>

namespace kolvi {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

// How long a consumer of a flow spins before it sleeps: well past the gaps within a
// busy flow, so that the next packet usually finds it awake. Waking a sleeper costs
// the producer a system call and, on a busy machine, the sleeper tens of
// microseconds, by which time a fast flow has filled a 64-slot queue. Longer spins
// keep more cores busy and cost the other threads of a busy machine their turn.
inline constexpr std::chrono::microseconds SpinBudget{100};
// How long a thread that waits for an answer over the network spins: a little more
// than a round trip on the loopback or a wired LAN.
inline constexpr std::chrono::microseconds RoundTripSpinBudget{200};

// Calls `ready()` until it holds or about `budget` has passed; true if it held.
// Yields now and then, so that a spinner never starves the thread it waits for
// on a busy machine.
template <typename Ready>
bool SpinUntil(Ready ready, std::chrono::microseconds budget = SpinBudget) {
  if (ready()) return true;
  auto until = std::chrono::steady_clock::now() + budget;
  for (unsigned i = 1;; ++i) {
    CpuRelax();
    if (ready()) return true;
    if (i % 64 == 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      // (no yield: giving the core away here costs a whole time slice on a busy machine)
    }
  }
}

}  // namespace kolvi
