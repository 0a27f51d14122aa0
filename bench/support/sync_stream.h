#pragma once
// The blocking WebSocket stream of the yardsticks that read a load peer with
// Beast alone: connected and shaken hands with, or the reason why not.

#include "kolvi/common/asio.h"
#include "support/flood_frames.h"

namespace bench {

inline kolvi::beast::error_code DialSync(kolvi::websocket::stream<kolvi::net::ip::tcp::socket>& ws,
                                         const Target& t) {
  kolvi::beast::error_code ec;
  auto address = kolvi::net::ip::make_address(t.host, ec);
  if (!ec) ws.next_layer().connect(kolvi::net::ip::tcp::endpoint(address, t.port), ec);
  if (!ec) ws.handshake(t.authority, t.path, ec);
  return ec;
}

}  // namespace bench
