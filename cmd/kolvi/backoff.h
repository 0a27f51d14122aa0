#pragma once
// The commands' wait between tries to reach the telescope again, as the
// library's reconnecting client waits: 0.5 s doubling to 15 s, each wait moved
// by up to 20 % at random so that many clients do not dial at once.

#include <chrono>

namespace kolvi_cli {

// A connection that ends sooner than this after its handshake counts as a failed
// try (ReconnectOptions::heldAfter's default): against a telescope that accepts
// each connection and drops it at once the waits go on growing instead of
// starting again from 0.5 s.
inline constexpr std::chrono::seconds kHeldAfter{5};

// The wait before try `attempt` (from 1) after a drop.
std::chrono::milliseconds BackoffDelay(unsigned attempt);

// The tries of one link across its connections. The first dial is the first try;
// call Up once each connection is open and Down once it is lost, and take the
// wait before each later try from Next.
class Retries {
 public:
  using Clock = std::chrono::steady_clock;

  // A connection is open: its handshake has just ended.
  void Up(Clock::time_point now = Clock::now()) { upSince_ = now; }
  // The connection is lost. One that held for kHeldAfter starts the tries again
  // from the first; a shorter one was a failed try, and the next wait is longer.
  void Down(Clock::time_point now = Clock::now()) {
    if (now - upSince_ >= kHeldAfter) tries_ = 0;
  }
  // The wait before the next try, which it counts.
  std::chrono::milliseconds Next() {
    if (tries_ < 64) ++tries_;
    return BackoffDelay(tries_);
  }

 private:
  unsigned tries_ = 1;  // since a connection last held
  Clock::time_point upSince_{};
};

}  // namespace kolvi_cli
