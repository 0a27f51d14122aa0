#pragma once
// SIGINT and SIGTERM, taken on a thread of their own. A signal handler may do
// almost nothing, so a command that waits in a blocking call (a connect, a Pop)
// would notice a signal only when that call returns; here the signal is taken by
// sigwait() and the command's own code runs at once: it closes the connection,
// which ends whatever waits.

#include <atomic>
#include <functional>
#include <thread>

namespace kolvi_cli {

class StopSignals {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
  // starts later: create this before any other thread. `onSignal` runs on the
  // signals' thread, once per signal.
  explicit StopSignals(std::function<void(int)> onSignal);
  ~StopSignals();

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The first signal taken, or 0.
  int Received() const { return received_.load(); }

 private:
  std::function<void(int)> onSignal_;
  std::atomic<int> received_{0};
  std::thread thread_;
};

// The exit status of a command that a signal ended early: 128 and its number.
inline int SignalExitStatus(int signal) { return 128 + signal; }

}  // namespace kolvi_cli
