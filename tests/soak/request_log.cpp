/*
 * Times requests from start to end and keeps the totals. Begin stores a start time under a fresh
 * number; Replied and Failed both go through ended, which removes that entry, so a second end
 * finds nothing and is counted apart. Finish turns what is left into never-ended requests and
 * shuts off further counting. One mutex guards all the changing state, and readers get copies.
 */
#include "request_log.h"

#include <algorithm>

namespace soak {

const char* ErrorKindName(kolvi::ErrorKind kind) {
  using kolvi::ErrorKind;
  switch (kind) {
    case ErrorKind::None: return "none";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Closed: return "closed";
    case ErrorKind::NotConnected: return "not_connected";
    case ErrorKind::InvalidAddress: return "invalid_address";
    case ErrorKind::DialFailed: return "dial_failed";
    case ErrorKind::WriteFailed: return "write_failed";
    case ErrorKind::EncodeFailed: return "encode_failed";
    case ErrorKind::DecodeFailed: return "decode_failed";
    case ErrorKind::WouldBlock: return "would_block";
    case ErrorKind::QueueFull: return "queue_full";
    case ErrorKind::Cancelled: return "cancelled";
  }
  return "unknown";
}

RequestLog::RequestLog(uint32_t cmd, std::chrono::milliseconds deadline, bool keepFailures)
    : cmd_(cmd), deadline_(deadline), keepFailures_(keepFailures) {}

uint64_t RequestLog::Begin() {
  std::lock_guard lock(mu_);
  ++counts_.made;
  // The entry exists before the caller has the number, so an end that comes at once from another
  // thread still finds it.
  open_.emplace(next_, Clock::now());
  return next_++;
}

// The caller must hold mu_. `start` is set only when this returns true.
bool RequestLog::ended(uint64_t id, Clock::time_point now, Clock::time_point& start) {
  // After Finish a request still open has been counted as never ended; what
  // ends it then (closing the client) is not counted again.
  if (finished_) return false;
  auto it = open_.find(id);
  if (it == open_.end()) {
    ++counts_.endedTwice;
    return false;
  }
  start = it->second;
  open_.erase(it);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
  counts_.slowest = std::max(counts_.slowest, took);
  // Both sides are whole milliseconds, cut down: with a deadline of 2250 ms, an end after 2250.9
  // ms counts as 2250 and is not late.
  if (took > deadline_) ++counts_.late;
  return true;
}

void RequestLog::Replied(uint64_t id, uint32_t cmd) {
  // Read before the lock, so that waiting for mu_ does not lengthen the request.
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  Clock::time_point start;
  if (!ended(id, now, start)) return;
  ++counts_.replied;
  // A wrong reply is counted in replied as well.
  if (cmd != cmd_) ++counts_.wrongReply;
}

void RequestLog::Failed(uint64_t id, kolvi::ErrorKind kind) {
  auto now = Clock::now();
  std::lock_guard lock(mu_);
  Clock::time_point start;
  if (!ended(id, now, start)) return;
  ++counts_.failed;
  ++counts_.byKind[kind];
  if (kind == kolvi::ErrorKind::None) ++counts_.untyped;
  if (keepFailures_) failures_.push_back({start, now, kind});
}

void RequestLog::Finish() {
  std::lock_guard lock(mu_);
  if (finished_) return;
  finished_ = true;
  counts_.neverEnded += open_.size();
  open_.clear();
}

size_t RequestLog::Open() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

RequestCounts RequestLog::Counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

std::vector<RequestFailure> RequestLog::TakeFailures() {
  std::lock_guard lock(mu_);
  std::vector<RequestFailure> taken;
  // The swap empties failures_, so each failure is handed out once.
  taken.swap(failures_);
  return taken;
}

}  // namespace soak
