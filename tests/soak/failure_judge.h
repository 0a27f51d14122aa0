#pragma once
// Failed requests matched with the simulator's faults as the run goes. The
// simulator logs a fault's start before its effects, so a second after a request
// failed, whatever accounts for it is in the log: judging each failure then
// keeps none for long, however long the run.

#include <cstdint>
#include <string>
#include <vector>

#include "kolvi/common/error.h"
#include "sim_log.h"
#include "timeline.h"

namespace soak {

class FailureJudge {
 public:
  // Follows the simulator's log at `path`.
  // `requestTimeout`: the requests' own, in seconds (see FailureExplained).
  FailureJudge(const std::string& path, double requestTimeout);
  ~FailureJudge();
  FailureJudge(const FailureJudge&) = delete;
  FailureJudge& operator=(const FailureJudge&) = delete;

  // Whether the log could be opened.
  bool ok() const { return fd_ >= 0; }
  // Reads what the log gained since the last call.
  void Poll();
  const std::vector<SimFault>& Faults() const { return reader_.Faults(); }

  // A failure to judge, from `from` to `to` on the simulator's clock.
  void Add(double from, double to, kolvi::ErrorKind kind);
  // Judges the failures that ended before `upTo` against the faults read so far
  // and the link's marks.
  void Judge(double upTo, const std::vector<LinkMark>& marks);

  uint64_t Unexplained() const { return unexplained_; }
  // The first few, for the report.
  const std::vector<std::string>& Problems() const { return problems_; }

 private:
  struct Failure {
    double from = 0, to = 0;
    kolvi::ErrorKind kind = kolvi::ErrorKind::None;
  };

  int fd_ = -1;
  double requestTimeout_;
  SimLogReader reader_;
  std::vector<Failure> pending_;
  uint64_t unexplained_ = 0;
  std::vector<std::string> problems_;
};

}  // namespace soak
