#pragma once
// kolvi watch --stats: packets per second and the last time seen, per command,
// as a table redrawn in place on a terminal or as one JSON object a line.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "kolvi/transport/reconnecting_client.h"

namespace kolvi_cli {

class WatchStats {
 public:
  WatchStats(bool terminal, std::chrono::steady_clock::time_point start)
      : terminal_(terminal), start_(start), last_(start) {}

  // A second has passed since the last snapshot.
  bool Due(std::chrono::steady_clock::time_point now) const {
    return now - last_ >= std::chrono::seconds(1);
  }
  // When the next snapshot is due.
  std::chrono::steady_clock::time_point NextDue() const { return last_ + std::chrono::seconds(1); }
  void Count(uint32_t cmd, std::chrono::system_clock::time_point when);
  // While the link is down: why, and the seconds since the telescope was last
  // heard.
  struct Down {
    kolvi::transport::DownCause cause = kolvi::transport::DownCause::None;
    double sinceHeard = 0;
  };
  // The view now; the rates are over the time since the last snapshot. A link
  // that is down is told in the table's head, or by "down" and "since_heard_s".
  std::string Snapshot(std::chrono::steady_clock::time_point now,
                       const std::optional<Down>& down = std::nullopt);

 private:
  struct Command {
    uint64_t total = 0, interval = 0;
    std::chrono::system_clock::time_point last;
  };
  bool terminal_;
  std::chrono::steady_clock::time_point start_, last_;
  std::map<uint32_t, Command> commands_;
};

// How the end of watch's and record's summaries tells the link's drops: "; 2
// gaps, the link down 3.1 s in all" and, for a run that ended while the link was
// being dialled again, "; the link down at the end, for 1.2 s"; "" for neither.
std::string GapSummary(uint64_t gaps, double downSeconds, std::optional<double> downAtEnd);

}  // namespace kolvi_cli
