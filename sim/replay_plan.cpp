/*
 * Walks the recording once and sorts the incoming messages into answers and unasked ones, with
 * times turned into delays.
 */
#include "replay_plan.h"

#include <cmath>
#include <optional>

#include "kolvi/transport/packet.h"

namespace sim {

using kolvi::recording::Direction;

namespace {

std::chrono::microseconds Micros(double seconds) {
  return std::chrono::microseconds(std::llround(std::max(0.0, seconds) * 1e6));
}

}  // namespace

ReplayPlan PlanReplay(const kolvi::recording::Recording& recording) {
  ReplayPlan plan;
  if (recording.entries.empty()) return plan;
  const double t0 = recording.entries.front().t;
  struct Window {
    AnswerSet* set;
    double requestT;
  };
  std::optional<Window> window;
  for (const auto& e : recording.entries) {
    if (e.dir == Direction::Out) {
      // Every outgoing line closes the window, not only a request.
      window.reset();
      if (e.packet && e.packet->type() == kolvi::transport::MsgRequest) {
        auto& sets = plan.answers[e.packet->cmd()];
        // Added even if no answer follows, so an unanswered request replays as silence.
        sets.emplace_back();
        window = Window{&sets.back(), e.t};
      }
      continue;
    }
    auto raw = std::make_shared<const std::string>(e.raw);
    if (window) {
      // A request at 2.0 s answered at 2.25 s gives 250000 microseconds.
      window->set->push_back({Micros(e.t - window->requestT), std::move(raw), e.text});
    } else {
      plan.unasked.push_back({Micros(e.t - t0), std::move(raw), e.text});
    }
  }
  return plan;
}

}  // namespace sim
