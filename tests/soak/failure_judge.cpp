/*
 * Tails the simulator's log through one descriptor held open for the object's life, and settles
 * queued failures against the faults read so far.
 */
#include "failure_judge.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>

#include "request_log.h"

namespace soak {

namespace {

// Caps the stored texts only; unexplained_ keeps counting past it.
constexpr size_t kProblemsKept = 10;

}  // namespace

FailureJudge::FailureJudge(const std::string& path, double requestTimeout)
    : fd_(::open(path.c_str(), O_RDONLY)), requestTimeout_(requestTimeout) {}

FailureJudge::~FailureJudge() {
  if (fd_ >= 0) ::close(fd_);
}

void FailureJudge::Poll() {
  if (fd_ < 0) return;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return;  // the end for now: a later read goes on from here
    reader_.Feed(std::string_view(buffer, static_cast<size_t>(n)));
  }
}

void FailureJudge::Add(double from, double to, kolvi::ErrorKind kind) {
  pending_.push_back({from, to, kind});
}

// Reads nothing itself: without a Poll just before, a newly logged fault is missed and its failure
// counted as unexplained for good.
void FailureJudge::Judge(double upTo, const std::vector<LinkMark>& marks) {
  auto judged = std::remove_if(pending_.begin(), pending_.end(), [&](const Failure& f) {
    // Kept for a later call: with upTo 9.0, an end at 9.0 waits and one at 8.9 is settled.
    if (f.to >= upTo) return false;
    if (!FailureExplained(f.from, f.to, reader_.Faults(), marks, requestTimeout_)) {
      ++unexplained_;
      if (problems_.size() < kProblemsKept) {
        problems_.push_back(fmt::format(
            "a request from {:.3f} s to {:.3f} s failed ({}) with the link up and no fault", f.from,
            f.to, ErrorKindName(f.kind)));
      }
    }
    return true;
  });
  pending_.erase(judged, pending_.end());
}

}  // namespace soak
