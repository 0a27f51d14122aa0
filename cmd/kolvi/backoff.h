#pragma once
// The commands' wait between tries to reach the telescope again, as the
// library's reconnecting client waits: 0.5 s doubling to 15 s, each wait moved
// by up to 20 % at random so that many clients do not dial at once.

#include <chrono>

namespace kolvi_cli {

// The wait before try `attempt` (from 1) after a drop.
std::chrono::milliseconds BackoffDelay(unsigned attempt);

}  // namespace kolvi_cli
