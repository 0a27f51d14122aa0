#include "link_down.h"

#include <fmt/core.h>

#include "kolvi/common/near_names.h"

namespace kolvi_cli {

using kolvi::transport::DownCause;
using kolvi::transport::LinkState;

std::string DownWords(DownCause cause) {
  switch (cause) {
    case DownCause::NoAnswer: return "no answer from the telescope";
    case DownCause::Refused: return "refused by the telescope";
    case DownCause::None: break;
  }
  return "";
}

namespace {

// The cause in words: with a refusal, the system's word for it ("connection
// refused", "end of file"); a silence has none worth more than the words.
std::string Why(const kolvi::transport::LinkEvent& e) {
  std::string out = DownWords(e.down);
  if (e.down == DownCause::Refused && e.cause && e.cause->code()) {
    out += " (" + kolvi::LowerAscii(e.cause->code().message()) + ")";
  }
  return out;
}

}  // namespace

std::string DownText(const kolvi::transport::LinkEvent& e) {
  return Why(e) + fmt::format(", nothing heard for {:.1f} s; trying again",
                              std::chrono::duration<double>(e.sinceHeard).count());
}

std::string DownTeller::Heard(const kolvi::transport::LinkEvent& e, Clock::time_point now) {
  if (e.state == LinkState::Connected) {
    if (down_) backAt_ = now;
    down_ = false;
    told_.clear();
    return "";
  }
  if (e.state != LinkState::Reconnecting) return "";
  if (!down_) {
    down_ = true;
    cause_ = DownCause::None;
    heardAt_ = now - e.sinceHeard;
  }
  if (e.down == DownCause::None) return "";
  cause_ = e.down;
  // A drop that the telescope closed, then its port closed: two lines.
  std::string why = Why(e);
  if (why == told_ && now - toldAt_ < kDownLineEvery) return "";
  told_ = why;
  toldAt_ = now;
  return DownText(e);
}

double DownTeller::SinceHeardSeconds(Clock::time_point now) const {
  return std::chrono::duration<double>((down_ ? now : backAt_) - heardAt_).count();
}

}  // namespace kolvi_cli
