// The liveness of a link: a ping when the peer has been quiet for pingInterval,
// and the end of the connection when nothing at all came for deadLinkTimeout
// (twice that when the silence was the network's and it is back: tcp_path.h).
// On the link's strand (its io thread).

#include "kolvi/transport/link_connection.h"

#include <algorithm>

namespace kolvi::transport {

// The liveness timer wakes only when a ping is due or the link would count as
// dead: traffic moves the times it looks at, not the timer, so a busy link costs
// no timer operation per message and an idle one wakes once a ping interval.
void Link::startLiveness(Connection& c) {
  if (c.options.pingInterval.count() <= 0 && c.options.deadLinkTimeout.count() <= 0) return;
  c.lastHeard = c.lastPing = Clock::now();
  onLivenessTimer(c);
}

void Link::onLivenessTimer(Connection& c) {
  if (c.ended || c.peerClosing || c.paused) return;
  const auto now = Clock::now();
  const auto ping = c.options.pingInterval;
  const auto dead = c.options.deadLinkTimeout;
  if (dead.count() > 0 && now - c.lastHeard >= dead) {
    bool graced = c.graceFor == c.lastHeard;
    if (!graced && NetworkCameBack(c.pathAtFirstPing, ReadTcpPath(c.socket().native_handle()))) {
      c.graceFor = c.lastHeard;
      graced = true;
    }
    if (!graced || now - c.lastHeard >= 2 * dead) {
      c.deadLink = true;
      c.deadAfter = graced ? 2 * dead : dead;
      c.shut();  // the reader's read fails and ends the connection with the cause
      return;
    }
  }
  auto next = Clock::time_point::max();
  if (ping.count() > 0) {
    auto due = std::max(c.lastHeard, c.lastPing) + ping;
    if (now >= due) {
      // The silence's first ping: what TCP has resent so far, to compare with at
      // the dead-link time.
      if (c.lastHeard >= c.lastPing) c.pathAtFirstPing = ReadTcpPath(c.socket().native_handle());
      // One ping at a time: one that TCP holds (a write ahead of it waits for a
      // peer that takes nothing) is not a failure, and the WebSocket layer keeps
      // room for one waiting ping only; the next goes once it is out.
      if (!c.pinging) {
        c.pinging = true;
        c.ws.async_ping(
            {}, [self = c.shared_from_this()](beast::error_code) { self->pinging = false; });
      }
      c.lastPing = now;
      due = now + ping;
    }
    next = std::min(next, due);
  }
  if (dead.count() > 0)
    next = std::min(next, c.lastHeard + (c.graceFor == c.lastHeard ? 2 * dead : dead));
  c.liveTimer.expires_at(next);
  c.liveTimer.async_wait([this, &c, self = c.shared_from_this()](beast::error_code ec) {
    if (!ec) onLivenessTimer(c);
  });
}

}  // namespace kolvi::transport
