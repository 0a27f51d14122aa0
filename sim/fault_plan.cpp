/*
 * Draws a fault schedule from a seed and converts fault kinds to and from their names. KindName
 * holds the only spelling of each name that the code matches, and ParseKinds searches through it,
 * so the names the plan prints can also be given on the command line. MakePlan takes its random
 * numbers from one generator in a fixed order, so an extra draw shifts all later ones.
 */
#include "fault_plan.h"

#include <fmt/core.h>

#include <algorithm>
#include <random>

namespace sim {

std::string_view KindName(FaultKind kind) {
  switch (kind) {
    case FaultKind::Reset: return "reset";
    case FaultKind::HalfOpen: return "half-open";
    case FaultKind::Reboot: return "reboot";
    case FaultKind::Delay: return "delay";
    case FaultKind::Burst: return "burst";
  }
  return "?";
}

bool HasSpan(FaultKind kind) {
  return kind == FaultKind::HalfOpen || kind == FaultKind::Reboot || kind == FaultKind::Delay;
}

std::vector<FaultKind> ParseKinds(std::string_view list) {
  std::vector<bool> named(std::size(kFaultKinds), false);
  while (true) {
    size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    auto known = std::find_if(std::begin(kFaultKinds), std::end(kFaultKinds),
                              [&](FaultKind k) { return KindName(k) == name; });
    // An empty name matches no kind, so an empty list, a doubled comma and a trailing comma are
    // refused along with misspelt names.
    if (known == std::end(kFaultKinds)) return {};
    named[static_cast<size_t>(known - std::begin(kFaultKinds))] = true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  std::vector<FaultKind> kinds;
  for (size_t i = 0; i < named.size(); ++i) {
    if (named[i]) kinds.push_back(kFaultKinds[i]);
  }
  return kinds;
}

std::string KindList(const std::vector<FaultKind>& kinds) {
  std::string text;
  for (FaultKind k : kinds) {
    if (!text.empty()) text += ',';
    text += KindName(k);
  }
  return text;
}

std::vector<PlannedFault> MakePlan(const PlanOptions& options) {
  std::mt19937_64 rng(options.seed);
  // Evenly from lo to hi, both included; the modulo's bias is far below a
  // millisecond's worth over these ranges.
  auto draw = [&](int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
  };
  const int64_t every = options.every.count();
  const int64_t longest = options.longestSpan.count();
  std::vector<PlannedFault> plan;
  int64_t t = 0;
  for (unsigned i = 1; i <= options.count && !options.kinds.empty(); ++i) {
    t += draw(every / 2, every + every / 2);
    FaultKind kind = options.kinds[rng() % options.kinds.size()];
    // The order of draws is part of the schedule: gap, kind, then a span for the kinds that have
    // one. Adding or moving a draw changes the faults that an existing seed gives.
    int64_t span = HasSpan(kind) ? draw(longest / 2, longest) : 0;
    plan.push_back({i, std::chrono::milliseconds(t), kind, std::chrono::milliseconds(span)});
    // Time moves on to the fault's end, from which the next gap counts. With the default options a
    // half-open fault at 15000 ms for 6000 ms puts the next one between 31000 and 51000 ms.
    t += span;
  }
  return plan;
}

std::string Seconds(std::chrono::milliseconds t) {
  // The milliseconds are padded to three digits, so 12005 ms reads 12.005 s and not 12.5 s.
  return fmt::format("{}.{:03} s", t.count() / 1000, t.count() % 1000);
}

std::string PlanLine(const PlannedFault& fault) {
  std::string line =
      fmt::format("#{} at {} {}", fault.number, Seconds(fault.at), KindName(fault.kind));
  if (HasSpan(fault.kind)) line += " for " + Seconds(fault.span);
  return line;
}

}  // namespace sim
