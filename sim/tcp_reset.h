#pragma once
// Ending a TCP connection abruptly: with a linger time of 0, closing the socket
// sends a reset instead of the orderly end of the stream.

#include "kolvi/common/asio.h"
#include "kolvi/common/logger.h"

namespace sim {

inline void ResetConnection(kolvi::net::ip::tcp::socket& socket) {
  kolvi::beast::error_code ec;
  socket.set_option(kolvi::net::socket_base::linger(true, 0), ec);
  socket.close(ec);
  kolvi::log::Printf("sim: connection reset");
}

}  // namespace sim
