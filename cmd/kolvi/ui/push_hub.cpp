/*
 * Pushes text messages to open WebSocket connections, with one reading and one writing coroutine
 * for each. Serve queues the greeting, starts writeLoop and reads until the socket fails, while
 * Broadcast appends to the queues that writeLoop drains. The queue, the closed flag and the wake
 * timer are shared without a lock, so everything must stay on one thread.
 */
#include "push_hub.h"

#include <chrono>

namespace kolvi_cli::ui {

using namespace kolvi;

namespace {
constexpr size_t kMaxBehind = 256;
constexpr size_t kMaxIncoming = 4096;
}  // namespace

struct PushHub::Peer {
  explicit Peer(WsStream s) : ws(std::move(s)), wake(ws.get_executor()) {}
  WsStream ws;
  net::steady_timer wake;
  std::deque<std::shared_ptr<const std::string>> queue;
  bool closed = false;
};

net::awaitable<void> PushHub::Serve(WsStream ws, std::string hello) {
  auto peer = std::make_shared<Peer>(std::move(ws));
  peer->ws.text(true);
  peer->ws.read_message_max(kMaxIncoming);
  beast::get_lowest_layer(peer->ws).expires_never();
  peer->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // Queued before the peer joins peers_, so no broadcast can get ahead of the greeting.
  peer->queue.push_back(std::make_shared<const std::string>(std::move(hello)));
  peers_.insert(peer);
  net::co_spawn(peer->ws.get_executor(), writeLoop(peer), net::detached);
  // The page sends nothing; reading notices its going (and answers pings).
  beast::flat_buffer buffer;
  beast::error_code ec;
  while (!ec) {
    co_await peer->ws.async_read(buffer, Await(ec));
    buffer.consume(buffer.size());
  }
  peer->closed = true;
  peer->wake.cancel();
  peers_.erase(peer);
}

net::awaitable<void> PushHub::writeLoop(std::shared_ptr<Peer> peer) {
  beast::error_code ec;
  while (!peer->closed) {
    if (peer->queue.empty()) {
      // A wait with no end serves as the wake-up signal: cancelling the timer ends it, and the
      // loop then looks at closed and the queue again.
      peer->wake.expires_at(net::steady_timer::time_point::max());
      co_await peer->wake.async_wait(Await(ec));
      continue;
    }
    auto message = peer->queue.front();
    co_await peer->ws.async_write(net::buffer(*message), Await(ec));
    if (ec) break;
    peer->queue.pop_front();
  }
  if (!peer->closed) {
    peer->closed = true;
    // Makes the pending read in Serve fail, and Serve then erases the peer.
    beast::get_lowest_layer(peer->ws).close();
  }
}

void PushHub::Broadcast(const std::string& message) {
  auto shared = std::make_shared<const std::string>(message);
  for (const auto& peer : peers_) {
    if (peer->closed) continue;
    // The message being written still counts, so with 256 queued the next one closes the page
    // instead.
    if (peer->queue.size() >= kMaxBehind) {
      peer->closed = true;
      beast::get_lowest_layer(peer->ws).close();
      continue;
    }
    peer->queue.push_back(shared);
    peer->wake.cancel();
  }
}

void PushHub::CloseAll() {
  for (const auto& peer : peers_) {
    // Erasing is left to Serve, so the set does not change during this loop.
    peer->closed = true;
    peer->wake.cancel();
    beast::get_lowest_layer(peer->ws).close();
  }
}

}  // namespace kolvi_cli::ui
