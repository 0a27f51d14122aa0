/*
 * Turns SIGINT and SIGTERM into calls of a function on one dedicated thread: the constructor
 * blocks them and starts the thread, which waits in sigwait(), and the destructor sends it kQuit
 * and joins it.
 */
#include "stop_signals.h"

#include <pthread.h>

#include <csignal>

namespace kolvi_cli {

namespace {

// Ends the signals' thread: sent to that thread alone, never to the process.
constexpr int kQuit = SIGUSR2;

sigset_t Taken() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, kQuit);
  return set;
}

}  // namespace

StopSignals::StopSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
  sigset_t set = Taken();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this, set] {
    while (true) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0 || signal == kQuit) return;
      int none = 0;
      // Succeeds only while received_ is 0: SIGINT and then SIGTERM leave SIGINT there, though the
      // function runs for both.
      received_.compare_exchange_strong(none, signal);
      if (onSignal_) onSignal_(signal);
    }
  });
}

StopSignals::~StopSignals() {
  pthread_kill(thread_.native_handle(), kQuit);
  thread_.join();
}

}  // namespace kolvi_cli
