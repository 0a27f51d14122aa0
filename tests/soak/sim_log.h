#pragma once
// The faults that `telescope-sim --faults` logged as they started and ended, read
// back from its log, so that the soak can tell what the client went through.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace soak {

struct SimFault {
  unsigned number = 0;
  std::string kind;  // "reset", "half-open", "reboot", "delay", "burst"
  double at = 0;     // seconds from the moment the simulator listened
  double span = 0;   // 0 for the kinds without one
  std::optional<double> ended;

  // When it was over: its logged end, or else the end of its span.
  double End() const { return ended.value_or(at + span); }
};

// Every fault of the log that started ("fault: #I KIND at T s[ for D s]: ..."),
// in order, with its end where "fault: #I KIND ended at T s" came; the schedule's
// own lines ("fault plan: ...") and everything else are passed over. Fed the
// log as it grows, a piece at a time; a line is read once it is whole.
class SimLogReader {
 public:
  void Feed(std::string_view text);
  const std::vector<SimFault>& Faults() const { return faults_; }

 private:
  void line(const std::string& line);

  std::string partial_;
  std::vector<SimFault> faults_;
};

// The faults of a whole log.
std::vector<SimFault> ParseSimLog(std::string_view log);

}  // namespace soak
