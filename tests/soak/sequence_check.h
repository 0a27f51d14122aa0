#pragma once
// The numbered notifications as one subscriber takes them. Each number must come
// once and above the one before; a number may be missing only where the
// subscription owns up to the loss: the full queue refused it (its drop observer
// was told of it), or a gap between two connections lies between the numbers
// around the hole.
//
// Where a gap lies: Subscription::gaps() counts a gap once every packet received
// before it has been taken. So the gap between two packets P and V is not yet
// counted just before P is taken, and is counted once V is taken: the readings of
// gaps() just before P's Pop and just after V's bracket it. Each gap explains one
// hole at most.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace soak {

class SequenceCheck {
 public:
  // A number that the full queue refused; from any thread.
  void Dropped(int64_t number);

  // A number taken from the queue, with gaps() read just before the Pop and just
  // after it. From one thread, in the order taken.
  void Took(int64_t number, uint64_t gapsBefore, uint64_t gapsAfter);

  // A packet of the numbered command whose data is not a number.
  void Undecodable();

  struct Result {
    uint64_t received = 0;
    int64_t first = 0, last = 0;  // 0 when none came
    uint64_t holes = 0;           // runs of missing numbers
    uint64_t missing = 0;         // numbers missing, all told
    uint64_t missingDropped = 0;  // of them, refused by the full queue
    uint64_t missingAtGaps = 0;   // of them, lost between two connections
    uint64_t gapsWithHoles = 0;   // gaps that explained a hole
    uint64_t dropsSeen = 0;       // numbers the drop observer was told of
    uint64_t repeated = 0;        // numbers that came at or below the one before
    uint64_t unexplained = 0;     // numbers missing with neither a drop nor a gap
    uint64_t undecodable = 0;
    std::vector<std::string> problems;  // the first few, for the report
  };
  Result result() const;

 private:
  void problem(std::string text);

  mutable std::mutex mu_;
  std::vector<int64_t> dropped_;  // sorted
  Result r_;
  bool any_ = false;
  uint64_t prevGapsBefore_ = 0;
  uint64_t gapsUsed_ = 0;  // the gaps that explained a hole so far
};

}  // namespace soak
