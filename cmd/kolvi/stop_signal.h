#pragma once
// SIGINT and SIGTERM taken by a thread of its own while the object lives: each
// calls `onStop` instead of ending the process, so that a run that waits inside
// a library call (a read of the MJPEG stream, say) can be cut short and still
// end in order, its files complete or removed. Made before any other thread,
// which then inherits the blocked signals.

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

namespace kolvi_cli {

class StopOnSignal {
 public:
  explicit StopOnSignal(std::function<void()> onStop);
  ~StopOnSignal();
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

  // True once a signal came.
  bool stopped() const { return stopped_.load(); }
  // The signal's number, or 0.
  int signal() const { return signal_.load(); }

 private:
  sigset_t signals_{}, previous_{};
  std::atomic<bool> stopped_{false}, ending_{false};
  std::atomic<int> signal_{0};
  std::function<void()> onStop_;
  std::thread thread_;
};

}  // namespace kolvi_cli
