#pragma once
// Every request the soak makes, judged as it ends: ended exactly once, by its
// deadline (its time-out and a slack), with a reply of its own command or an
// error of a kind. Only what a run of hours needs is kept: the requests still
// open, counters, and 12 bytes for each failure (for the report to match against
// the simulator's faults), so that the soak's own memory stays flat.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "kolvi/common/error.h"

namespace soak {

using Clock = std::chrono::steady_clock;

struct RequestFailure {
  int32_t startMs, endMs;  // from the log's creation
  kolvi::ErrorKind kind;
};

struct RequestCounts {
  uint64_t made = 0, replied = 0, failed = 0;
  uint64_t endedTwice = 0, neverEnded = 0, late = 0, wrongReply = 0, untyped = 0;
  std::chrono::milliseconds slowest{0};
  std::map<kolvi::ErrorKind, uint64_t> byKind;
};

class RequestLog {
 public:
  RequestLog(uint32_t cmd, std::chrono::milliseconds deadline);

  // A request about to go out; its number for the end.
  uint64_t Begin();
  // Its end, with the reply's command number or the error's kind; from any thread.
  void Replied(uint64_t id, uint32_t cmd);
  void Failed(uint64_t id, kolvi::ErrorKind kind);
  // The requests still open count as never ended; later ends are not counted.
  void Finish();

  size_t Open() const;
  RequestCounts Counts() const;
  std::vector<RequestFailure> Failures() const;
  Clock::time_point Base() const { return base_; }

 private:
  // The request's start if this is its first end; counts a second one.
  bool ended(uint64_t id, Clock::time_point now, Clock::time_point& start);

  const uint32_t cmd_;
  const std::chrono::milliseconds deadline_;
  const Clock::time_point base_ = Clock::now();
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, Clock::time_point> open_;
  RequestCounts counts_;
  std::vector<RequestFailure> failures_;
  bool finished_ = false;
};

}  // namespace soak
