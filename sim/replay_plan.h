#pragma once
// What telescope-sim --replay sends, worked out from a recording before it listens.
//
// The messages that came from the telescope ("in" lines) are of two kinds. Those
// that follow a request ("out" line of type request) up to the next "out" line
// are that request's answer set: the replay sends them after the same request,
// at the same delays. All others came unasked: the replay pushes them at their
// recorded times, counted from the recording's first line, from the moment a
// client connects.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kolvi/record/format.h"

namespace sim {

struct Outgoing {
  std::chrono::microseconds at{0};  // after the connection or the request
  std::shared_ptr<const std::string> raw;
  bool text = false;
};

using AnswerSet = std::vector<Outgoing>;

struct ReplayPlan {
  std::vector<Outgoing> unasked;
  // By command number: the answer set of each recorded request, in recorded order.
  std::map<uint32_t, std::vector<AnswerSet>> answers;
};

ReplayPlan PlanReplay(const kolvi::recording::Recording& recording);

}  // namespace sim
