#pragma once
// What a long-running command says while its link to the telescope is down: why
// (nothing answers, the network; or the telescope's service refuses) and how long
// nothing has been heard. The library tries again once a second while nothing
// answers, so the lines are rationed: one when the link goes down or its cause
// (or the system's word for a refusal) changes, then one every kDownLineEvery
// while it stays down.

#include <chrono>
#include <optional>
#include <string>

#include "kolvi/transport/reconnecting_client.h"

namespace kolvi_cli {

inline constexpr std::chrono::seconds kDownLineEvery{10};

// "no answer from the telescope", "refused by the telescope"; "" for none.
std::string DownWords(kolvi::transport::DownCause cause);

// "no answer from the telescope, nothing heard for 15.2 s; trying again" or
// "refused by the telescope (connection refused), nothing heard for 3.1 s;
// trying again": the event's cause told in the words of the terminal's lines.
std::string DownText(const kolvi::transport::LinkEvent& e);

// Follows one link's events (in order, from its event callback) and says when a
// line is due. Not locked: its owner's lock holds it.
class DownTeller {
 public:
  using Clock = std::chrono::steady_clock;

  // The text of the line due for this event ("" for none).
  std::string Heard(const kolvi::transport::LinkEvent& e, Clock::time_point now = Clock::now());

  // The outage's last known cause ("none" before any), and the time nothing was
  // heard: up to its return once it is back, up to `now` while it lasts.
  kolvi::transport::DownCause Cause() const { return cause_; }
  const char* CauseName() const { return kolvi::transport::DownCauseName(cause_); }
  double SinceHeardSeconds(Clock::time_point now = Clock::now()) const;

 private:
  kolvi::transport::DownCause cause_ = kolvi::transport::DownCause::None;
  std::string told_;  // the cause of the last line, in its words
  bool down_ = false;
  Clock::time_point toldAt_{};
  Clock::time_point heardAt_{};  // the last packet before the drop
  Clock::time_point backAt_{};
};

}  // namespace kolvi_cli
