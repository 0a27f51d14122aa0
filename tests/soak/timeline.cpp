#include "timeline.h"

#include <fmt/core.h>

#include <algorithm>
#include <ranges>

namespace soak {

using kolvi::transport::LinkState;

namespace {

// The client's times are converted to the simulator's clock through a start
// time taken as its first line is read: a few milliseconds off at most, more on
// a loaded machine. Matches allow this much either way.
constexpr double kClockSlack = 0.25;
// A drop comes this soon after the reset or reboot that causes it.
constexpr double kDropSoon = 1.0;

}  // namespace

ReconnectTimes Reconnects(const std::vector<LinkMark>& marks) {
  ReconnectTimes r;
  const LinkMark* down = nullptr;
  for (const LinkMark& m : marks) {
    if (m.drop) {
      if (down) ++r.stillDown;  // cannot happen: a drop needs a Connected first
      down = &m;
    } else if (m.state == LinkState::Connected && down) {
      r.seconds.push_back(m.at - down->at);
      down = nullptr;
    }
  }
  if (down) ++r.stillDown;
  return r;
}

bool UpAt(const std::vector<LinkMark>& marks, double at) {
  bool up = false;
  for (const LinkMark& m : marks) {
    if (m.at > at) break;
    up = m.state == LinkState::Connected;
  }
  return up;
}

std::vector<HalfOpenVerdict> JudgeHalfOpens(const std::vector<SimFault>& faults,
                                            const std::vector<LinkMark>& marks, double deadLink,
                                            double end) {
  std::vector<HalfOpenVerdict> out;
  for (size_t i = 0; i < faults.size(); ++i) {
    const SimFault& f = faults[i];
    if (f.kind != "half-open" || f.at > end) continue;
    HalfOpenVerdict v;
    v.fault = f.number;
    v.at = f.at;
    v.span = f.span;
    if (!UpAt(marks, f.at)) {
      out.push_back(v);
      continue;
    }
    if (f.at + std::min(f.span + 0.5, deadLink + kDropSoon) > end) {
      v.seen = HalfOpenVerdict::Seen::Unfinished;
      out.push_back(v);
      continue;
    }
    // A drop after the next fault began is that fault's.
    double until = f.at + std::max(f.span, deadLink) + kDropSoon;
    if (i + 1 < faults.size()) until = std::min(until, faults[i + 1].at - kClockSlack);
    const LinkMark* drop = nullptr;
    for (const LinkMark& m : marks) {
      if (m.drop && m.at >= f.at - kClockSlack && m.at <= until) {
        drop = &m;
        break;
      }
    }
    v.seen = drop ? HalfOpenVerdict::Seen::Noticed : HalfOpenVerdict::Seen::RiddenOut;
    if (drop) v.noticedAfter = drop->at - f.at;
    if (f.span >= deadLink + 0.5) {
      if (!drop) {
        v.problem = fmt::format("half-open #{} of {:.3f} s was never noticed", f.number, f.span);
      } else if (v.noticedAfter > deadLink + 1.0) {
        v.problem =
            fmt::format("half-open #{} noticed only after {:.3f} s", f.number, v.noticedAfter);
      }
    } else if (f.span <= deadLink - 0.5 && drop) {
      v.problem = fmt::format(
          "half-open #{} of {:.3f} s, shorter than the dead-link time, dropped the link after "
          "{:.3f} s",
          f.number, f.span, v.noticedAfter);
    }
    out.push_back(v);
  }
  return out;
}

const SimFault* DropCause(const std::vector<SimFault>& faults, double at, double deadLink) {
  // The latest fault that could have done it: a half-open's window reaches past
  // its end, into the next fault's.
  for (const SimFault& f : std::views::reverse(faults)) {
    double from = f.at - kClockSlack, to = 0;
    if (f.kind == "reset" || f.kind == "reboot") {
      to = f.at + kDropSoon;
    } else if (f.kind == "half-open") {
      to = f.at + std::max(f.span, deadLink) + kDropSoon;
    } else {
      continue;
    }
    if (at >= from && at <= to) return &f;
  }
  return nullptr;
}

bool FailureExplained(double from, double to, const std::vector<SimFault>& faults,
                      const std::vector<LinkMark>& marks, double requestTimeout) {
  auto overlaps = [&](double a, double b) {
    return from <= b + kClockSlack && to >= a - kClockSlack;
  };
  for (const SimFault& f : faults) {
    if (overlaps(f.at, f.End() + (f.kind == "delay" ? requestTimeout : 0))) return true;
  }
  // Down: from the start, or from a drop, to the next Connected (or the end).
  double downSince = 0;
  bool down = true;
  for (const LinkMark& m : marks) {
    if (m.state == LinkState::Connected) {
      if (down && overlaps(downSince, m.at)) return true;
      down = false;
    } else if (!down && m.state != LinkState::Closed) {
      down = true;
      downSince = m.at;
    }
  }
  return down && to >= downSince - kClockSlack;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[(values.size() - 1) / 2];
}

}  // namespace soak
