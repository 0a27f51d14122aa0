#pragma once
// Opening a listening socket, for the programs that serve: the simulator and the
// recording proxy.

#include <fmt/core.h>

#include <expected>
#include <string>

#include "kolvi/common/asio.h"

namespace kolvi {

// Opens, binds (the address reusable at once after a restart) and listens. The
// error reads "cannot listen on HOST:PORT: why".
inline std::expected<void, std::string> Listen(net::ip::tcp::acceptor& acceptor,
                                               const net::ip::address& address,
                                               unsigned short port) {
  beast::error_code ec;
  net::ip::tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) return {};
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return std::unexpected(fmt::format("cannot listen on {}:{}: {}", host, port, ec.message()));
}

}  // namespace kolvi
