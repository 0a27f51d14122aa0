#include "stop_signal.h"

#include <pthread.h>

namespace kolvi_cli {

StopOnSignal::StopOnSignal(std::function<void()> onStop) : onStop_(std::move(onStop)) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
  thread_ = std::thread([this] {
    while (true) {
      int number = 0;
      if (sigwait(&signals_, &number) != 0 || ending_.load()) return;
      signal_.store(number);
      if (!stopped_.exchange(true) && onStop_) onStop_();
    }
  });
}

StopOnSignal::~StopOnSignal() {
  // The thread's own wait takes this one; it is not the user's.
  ending_.store(true);
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace kolvi_cli
