/*
 * Passes the call to kolvi::Listen and turns its error text into one line on standard error and a
 * false result.
 */
#include "listen.h"

#include <cstdio>

#include "kolvi/common/listen.h"

namespace sim {

bool Listen(kolvi::net::ip::tcp::acceptor& acceptor, const kolvi::net::ip::address& address,
            unsigned short port) {
  auto listening = kolvi::Listen(acceptor, address, port);
  if (!listening) std::fprintf(stderr, "telescope-sim: %s\n", listening.error().c_str());
  return listening.has_value();
}

}  // namespace sim
