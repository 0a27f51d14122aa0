#include "liveness.h"

#include <fmt/core.h>

#include <algorithm>

namespace kolvi::record {

Liveness::Liveness(WsStream& ws) : ws_(ws), timer_(ws.get_executor()) {}

std::shared_ptr<Liveness> Liveness::Start(WsStream& ws) {
  auto live = std::make_shared<Liveness>(ws);
  // A weak hold: the stream keeps its callback, which must not keep the watch.
  ws.control_callback(
      [weak = std::weak_ptr<Liveness>(live)](websocket::frame_type, beast::string_view) {
        if (auto l = weak.lock()) l->Heard();
      });
  net::co_spawn(ws.get_executor(), [live]() { return live->run(); }, net::detached);
  return live;
}

void Liveness::Stop() {
  stopped_ = true;
  timer_.cancel();
}

std::string Liveness::Cause() {
  return fmt::format("no answer from the telescope for {} s", kDeadLinkTimeout.count());
}

// Wakes only when a ping is due or the link would count as dead: an idle link
// wakes once a ping interval, a busy one no more often.
net::awaitable<void> Liveness::run() {
  auto self = shared_from_this();
  beast::error_code ec;
  while (!stopped_) {
    auto now = Clock::now();
    if (now - lastHeard_ >= kDeadLinkTimeout) {
      dead_ = true;
      beast::get_lowest_layer(ws_).close();  // the pending read ends at once
      co_return;
    }
    auto pingDue = std::max(lastHeard_, lastPing_) + kPingInterval;
    if (now >= pingDue) {
      // One ping at a time: a peer that does not read may hold the last one.
      if (!pinging_) {
        pinging_ = true;
        ws_.async_ping({}, [weak = std::weak_ptr<Liveness>(self)](beast::error_code) {
          if (auto l = weak.lock()) l->pinging_ = false;
        });
      }
      lastPing_ = now;
      pingDue = now + kPingInterval;
    }
    timer_.expires_at(std::min(pingDue, lastHeard_ + kDeadLinkTimeout));
    co_await timer_.async_wait(Await(ec));
  }
}

}  // namespace kolvi::record
