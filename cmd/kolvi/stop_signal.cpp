#include "stop_signal.h"

#include <pthread.h>

#include <ctime>

namespace kolvi_cli {

namespace {

// How often the thread looks whether it is to end; the most an ending waits for it.
constexpr timespec kLook{.tv_sec = 0, .tv_nsec = 20'000'000};

}  // namespace

StopOnSignal::StopOnSignal(std::function<void()> onStop) : onStop_(std::move(onStop)) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
  thread_ = std::thread([this] {
    while (!ending_.load()) {
      int number = sigtimedwait(&signals_, nullptr, &kLook);
      if (number <= 0) continue;  // the time is up, or EINTR
      signal_.store(number);
      if (!stopped_.exchange(true) && onStop_) onStop_();
    }
  });
}

StopOnSignal::~StopOnSignal() {
  ending_.store(true);
  thread_.join();
  // A signal that came since the thread's last look is still pending, and acts
  // as it would have without this object once unblocked.
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace kolvi_cli
