#pragma once
// The page's push socket: every open page holds one WebSocket, and the hub sends
// each of them the same JSON objects ({"type": ...}). A page that falls behind by
// more than a bounded number of messages is closed (it reloads and catches up
// from /api/state) instead of holding the server's memory.
//
// Threads: everything runs on the server's io thread.

#include <cstddef>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "kolvi/common/asio.h"

namespace kolvi_cli::ui {

class PushHub {
 public:
  using WsStream = kolvi::websocket::stream<kolvi::beast::tcp_stream>;

  // Serves an accepted socket until it ends; `hello` is the first message sent.
  kolvi::net::awaitable<void> Serve(WsStream ws, std::string hello);

  void Broadcast(const std::string& message);
  // Closes every socket (the server stops).
  void CloseAll();
  size_t pages() const { return peers_.size(); }

 private:
  struct Peer;
  kolvi::net::awaitable<void> writeLoop(std::shared_ptr<Peer> peer);
  std::set<std::shared_ptr<Peer>> peers_;
};

}  // namespace kolvi_cli::ui
