#include "listen.h"

#include <cstdio>
#include <string>

namespace sim {

using namespace kolvi;
using tcp = net::ip::tcp;

bool Listen(tcp::acceptor& acceptor, const net::ip::address& address, unsigned short port) {
  beast::error_code ec;
  tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "telescope-sim: cannot listen on %s: %s\n",
                 (address.to_string() + ":" + std::to_string(port)).c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

}  // namespace sim
