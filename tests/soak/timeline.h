#pragma once
// The client's link events beside the simulator's faults, on the simulator's
// clock (seconds from the moment it listened): how long each reconnect took,
// how soon each half-open link was noticed, and whether each drop and each
// failed request has a fault (or a time the link was down) to account for it.

#include <string>
#include <vector>

#include "kolvi/transport/reconnecting_client.h"
#include "sim_log.h"

namespace soak {

struct LinkMark {
  double at = 0;
  kolvi::transport::LinkState state = kolvi::transport::LinkState::Connecting;
  bool drop = false;  // a Reconnecting that ended a connection, not a failed try
};

struct ReconnectTimes {
  std::vector<double> seconds;  // from each drop to the next Connected, in order
  unsigned stillDown = 0;       // drops with no Connected after them
};
ReconnectTimes Reconnects(const std::vector<LinkMark>& marks);

// Whether the link was up at `at`: the last mark before it is a Connected.
bool UpAt(const std::vector<LinkMark>& marks, double at);

// One half-open fault as the client met it.
struct HalfOpenVerdict {
  unsigned fault = 0;
  double at = 0, span = 0;
  // Unfinished: the run ended before the link had to notice it or ride it out.
  enum class Seen { Noticed, RiddenOut, NotUp, Unfinished } seen = Seen::NotUp;
  double noticedAfter = 0;  // Noticed: from the fault's start to the drop
  std::string problem;      // empty when it went as it should
};

// A link that is up when a half-open span starts must notice it (drop) within
// the dead-link time and a second when the span lasts half a second longer
// than that, and must ride it out (no drop) when it lasts half a second less;
// in between either is right. A drop after the next fault began is not the
// half-open's. `faults` in the order they began; `end` is when the run ended.
std::vector<HalfOpenVerdict> JudgeHalfOpens(const std::vector<SimFault>& faults,
                                            const std::vector<LinkMark>& marks, double deadLink,
                                            double end);

// The fault that ended the link at `at`: a reset or reboot that began then, or a
// half-open that began up to the dead-link time before (the latest of them if
// more than one could have); null when none did. `faults` in the order they began.
const SimFault* DropCause(const std::vector<SimFault>& faults, double at, double deadLink);

// Whether a request that failed from `from` to `to` overlapped a fault or a time
// the link was down. A delay reaches `requestTimeout` past its span: answers are
// paired by command, so the requests still waiting from the span take the
// answers meant for the ones made just after it, until they time out.
bool FailureExplained(double from, double to, const std::vector<SimFault>& faults,
                      const std::vector<LinkMark>& marks, double requestTimeout);

// The middle value (the lower of the two middles of an even count); 0 for none.
double Median(std::vector<double> values);

}  // namespace soak
