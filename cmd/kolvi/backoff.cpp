/*
 * Doubles a base wait per attempt up to a ceiling, then scales it at random.
 */
#include "backoff.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace kolvi_cli {

std::chrono::milliseconds BackoffDelay(unsigned attempt) {
  static thread_local std::mt19937 random{std::random_device{}()};
  // Attempt 5 gives 8 s and attempt 6 is cut from 16 to 15; attempt 0 counts as 1.
  double base = std::min(15.0, 0.5 * std::pow(2.0, std::clamp(attempt, 1u, 16u) - 1.0));
  double seconds = base * std::uniform_real_distribution<double>(0.8, 1.2)(random);
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

}  // namespace kolvi_cli
