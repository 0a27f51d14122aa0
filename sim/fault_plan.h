#pragma once
// The fault mode's schedule: which faults come when, drawn from a seed so that
// the same seed always gives the same schedule, and the text of its lines.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class FaultKind {
  Reset,     // every open control connection reset (TCP RST)
  HalfOpen,  // for a span, nothing read from or written to any control connection
  Reboot,    // for a span, every connection closed and nothing listening
  Delay,     // for a span, each request answered a fixed delay late
  Burst,     // a burst of notifications to every open control connection
};

// Every kind, in the order in which a draw picks among them.
inline constexpr FaultKind kFaultKinds[] = {FaultKind::Reset, FaultKind::HalfOpen,
                                            FaultKind::Reboot, FaultKind::Delay, FaultKind::Burst};

// "reset", "half-open", "reboot", "delay", "burst".
std::string_view KindName(FaultKind kind);

// True for the kinds that last for a span.
bool HasSpan(FaultKind kind);

// The kinds of a comma-separated list of names, each once, in kFaultKinds' order
// (so the list's own order does not change the schedule); empty when a name is
// unknown or the list names none.
std::vector<FaultKind> ParseKinds(std::string_view list);

// "reset,half-open", in kFaultKinds' order.
std::string KindList(const std::vector<FaultKind>& kinds);

struct PlanOptions {
  uint64_t seed = 0;
  std::vector<FaultKind> kinds;                 // not empty
  std::chrono::milliseconds every{20000};       // mean time from one fault's end to the next
  std::chrono::milliseconds longestSpan{8000};  // spans are drawn from half of it to all of it
  unsigned count = 100;                         // faults planned
};

struct PlannedFault {
  unsigned number;               // from 1
  std::chrono::milliseconds at;  // from the moment the simulator listens
  FaultKind kind;
  std::chrono::milliseconds span;  // 0 for the kinds without one
};

// Each fault starts a time drawn evenly from every/2 to 3*every/2 after the end of
// the one before (the first after the start), so faults never overlap. Draws use
// std::mt19937_64 seeded with the seed, taken modulo the range, so the schedule
// is the same with any standard library.
std::vector<PlannedFault> MakePlan(const PlanOptions& options);

// "12.345 s".
std::string Seconds(std::chrono::milliseconds t);

// "#3 at 12.345 s half-open for 4.000 s": a fault's line in the printed plan.
std::string PlanLine(const PlannedFault& fault);

}  // namespace sim
