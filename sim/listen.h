#pragma once
// Opening a listening socket for one of the simulator's services.

#include "kolvi/common/asio.h"

namespace sim {

// Opens, binds and listens; on failure says why on standard error and returns false.
bool Listen(kolvi::net::ip::tcp::acceptor& acceptor, const kolvi::net::ip::address& address,
            unsigned short port);

}  // namespace sim
