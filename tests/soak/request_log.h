#pragma once
// Every request the soak makes, judged as it ends: ended exactly once, by its
// deadline (its time-out and a slack), with a reply of its own command or an
// error of a kind. Only the requests still open, counters, and the failures not
// yet taken are kept, so that the soak's own memory stays flat over hours.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "kolvi/common/error.h"

namespace soak {

using Clock = std::chrono::steady_clock;

// "timeout", "closed", "not_connected", ...
const char* ErrorKindName(kolvi::ErrorKind kind);

struct RequestFailure {
  Clock::time_point start, end;
  kolvi::ErrorKind kind = kolvi::ErrorKind::None;
};

struct RequestCounts {
  uint64_t made = 0, replied = 0, failed = 0;
  uint64_t endedTwice = 0, neverEnded = 0, late = 0, wrongReply = 0, untyped = 0;
  std::chrono::milliseconds slowest{0};
  std::map<kolvi::ErrorKind, uint64_t> byKind;
};

class RequestLog {
 public:
  // With `keepFailures`, each failure is kept until TakeFailures.
  RequestLog(uint32_t cmd, std::chrono::milliseconds deadline, bool keepFailures);

  // A request about to go out; its number for the end.
  uint64_t Begin();
  // Its end, with the reply's command number or the error's kind; from any thread.
  void Replied(uint64_t id, uint32_t cmd);
  void Failed(uint64_t id, kolvi::ErrorKind kind);
  // The requests still open count as never ended; later ends are not counted.
  void Finish();

  size_t Open() const;
  RequestCounts Counts() const;
  // The failures kept since the last call.
  std::vector<RequestFailure> TakeFailures();

 private:
  // The request's start if this is its first end; counts a second one.
  bool ended(uint64_t id, Clock::time_point now, Clock::time_point& start);

  const uint32_t cmd_;
  const std::chrono::milliseconds deadline_;
  const bool keepFailures_;
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, Clock::time_point> open_;
  RequestCounts counts_;
  std::vector<RequestFailure> failures_;
  bool finished_ = false;
};

}  // namespace soak
