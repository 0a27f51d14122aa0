/*
 * Checks that numbers rise one by one and accounts for each hole. Dropped collects refused
 * numbers; Took compares each arrival with the highest so far, subtracts the refused numbers from
 * the hole, and charges the rest to one unused gap or counts it as unexplained. A drop must
 * therefore be recorded before the number that follows it is taken.
 */
#include "sequence_check.h"

#include <fmt/core.h>

#include <algorithm>

namespace soak {

namespace {

constexpr size_t kProblemsKept = 20;

}  // namespace

void SequenceCheck::Dropped(int64_t number) {
  std::lock_guard lock(mu_);
  ++r_.dropsSeen;
  // Kept sorted whatever order the drops come in, because Took searches it by halves.
  dropped_.insert(std::upper_bound(dropped_.begin(), dropped_.end(), number), number);
}

void SequenceCheck::Undecodable() {
  std::lock_guard lock(mu_);
  ++r_.undecodable;
  problem("a packet of the numbered command without a number in its data");
}

void SequenceCheck::problem(std::string text) {
  if (r_.problems.size() < kProblemsKept) r_.problems.push_back(std::move(text));
}

void SequenceCheck::Took(int64_t number, uint64_t gapsBefore, uint64_t gapsAfter) {
  std::lock_guard lock(mu_);
  ++r_.received;
  if (!any_) {
    any_ = true;
    // The first number only sets the baseline; nothing below it counts as missing.
    r_.first = r_.last = number;
    prevGapsBefore_ = gapsBefore;
    return;
  }
  const int64_t prev = r_.last;
  if (number <= prev) {
    ++r_.repeated;
    problem(fmt::format("number {} came after {}", number, prev));
    return;  // the hole after the highest number seen is judged from it
  }
  if (number > prev + 1) {
    uint64_t missing = static_cast<uint64_t>(number - prev - 1);
    // Counts refused numbers strictly between the two: with prev 5, number 9 and 7 refused, 3 are
    // missing, 1 was dropped and 2 need a gap.
    auto from = std::upper_bound(dropped_.begin(), dropped_.end(), prev);
    auto to = std::lower_bound(dropped_.begin(), dropped_.end(), number);
    uint64_t dropped = static_cast<uint64_t>(to - from);
    ++r_.holes;
    r_.missing += missing;
    r_.missingDropped += dropped;
    if (missing > dropped) {
      // The lowest gap not yet used that comes after P's Pop began.
      uint64_t gap = std::max(prevGapsBefore_, gapsUsed_) + 1;
      if (gap <= gapsAfter) {
        gapsUsed_ = gap;
        ++r_.gapsWithHoles;
        r_.missingAtGaps += missing - dropped;
      } else {
        r_.unexplained += missing - dropped;
        problem(
            fmt::format("numbers {} to {} missing ({} refused by the full queue) with no gap "
                        "reported between {} and {}",
                        prev + 1, number - 1, dropped, prev, number));
      }
    }
  }
  r_.last = number;
  prevGapsBefore_ = gapsBefore;
}

SequenceCheck::Result SequenceCheck::result() const {
  std::lock_guard lock(mu_);
  return r_;
}

}  // namespace soak
