#pragma once
// The simulated control service: WebSocket on port 9900, one WsPacket per message.

#include "kolvi/common/asio.h"
#include "scenario.h"

namespace sim {

inline constexpr unsigned short kControlPort = 9900;

// Accepts connections on the acceptor until it is closed; each connection is
// served by a session coroutine of its own.
kolvi::net::awaitable<void> ServeControl(kolvi::net::ip::tcp::acceptor& acceptor,
                                         const Scenario& scenario);

}  // namespace sim
