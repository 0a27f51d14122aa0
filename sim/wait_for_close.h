#pragma once
// Stalling a connection: reads and discards whatever the client sends until it
// closes the connection, or at most a minute, and sends nothing meanwhile.

#include <chrono>

#include "kolvi/common/asio.h"

namespace sim {

inline constexpr std::chrono::seconds kLongestStall{60};

inline kolvi::net::awaitable<void> WaitForClientToLeave(kolvi::beast::tcp_stream& stream) {
  namespace net = kolvi::net;
  kolvi::beast::error_code ec;
  char scrap[512];
  stream.expires_after(kLongestStall);
  while (!ec) {
    co_await stream.async_read_some(net::buffer(scrap),
                                    net::redirect_error(net::use_awaitable, ec));
  }
}

}  // namespace sim
