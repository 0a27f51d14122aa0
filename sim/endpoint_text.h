#pragma once
// "address:port" of a socket's peer, for log lines.

#include <string>

#include "kolvi/common/asio.h"

namespace sim {

inline std::string EndpointText(const kolvi::net::ip::tcp::socket& socket) {
  kolvi::beast::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "?";
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace sim
