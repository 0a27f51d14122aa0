#pragma once
// Nearest-rank percentiles of a sample, and its median as bench.sh takes it.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace bench {

// The smallest value with at least p percent of the sample at or below it.
// The sample is sorted in place; it must not be empty.
inline double NearestRank(std::vector<double>& sample, double p) {
  std::sort(sample.begin(), sample.end());
  double rank = p / 100.0 * static_cast<double>(sample.size());
  size_t index = static_cast<size_t>(rank);
  if (static_cast<double>(index) < rank) ++index;  // ceiling
  index = std::clamp<size_t>(index, 1, sample.size());
  return sample[index - 1];
}

// The middle value, or the mean of the two middle ones. The sample is sorted in
// place; it must not be empty.
inline double Median(std::vector<double>& sample) {
  std::sort(sample.begin(), sample.end());
  size_t half = sample.size() / 2;
  return sample.size() % 2 ? sample[half] : (sample[half - 1] + sample[half]) / 2;
}

}  // namespace bench
