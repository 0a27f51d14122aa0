#include "stop_signal.h"

#include <pthread.h>

#include <csignal>

namespace kolvi_cli {

namespace {

// Sent by the destructor to the signals' thread alone, to end its wait: the thread
// sleeps in sigwait until a signal comes, with no wake-up of its own.
constexpr int kEnd = SIGUSR2;

}  // namespace

StopOnSignal::StopOnSignal(std::function<void()> onStop) : onStop_(std::move(onStop)) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  sigset_t waited = signals_;
  sigaddset(&waited, kEnd);
  pthread_sigmask(SIG_BLOCK, &waited, &previous_);
  thread_ = std::thread([this, waited] {
    while (true) {
      int number = 0;
      if (sigwait(&waited, &number) != 0) continue;
      if (number == kEnd) {
        if (ending_.load()) return;
        continue;  // one sent from outside: not ours to act on
      }
      signal_.store(number);
      if (!stopped_.exchange(true) && onStop_) onStop_();
    }
  });
}

StopOnSignal::~StopOnSignal() {
  ending_.store(true);
  pthread_kill(thread_.native_handle(), kEnd);
  thread_.join();
  // A signal that came since the thread's last look is still pending, and acts
  // as it would have without this object once unblocked.
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace kolvi_cli
