#pragma once
// What every control connection does, whatever answers it: the upgrade request,
// the WebSocket handshake, and reading requests one packet at a time.

#include <optional>
#include <string>

#include "control_steps.h"
#include "kolvi/common/asio.h"
#include "kolvi/proto/kolvi.pb.h"

namespace sim {

// Reads the client's upgrade request; false (logged) when it does not come in 10 s.
kolvi::net::awaitable<bool> ReadUpgrade(kolvi::beast::tcp_stream& stream,
                                        kolvi::http::request<kolvi::http::string_body>& upgrade,
                                        const std::string& peer);

// Answers the upgrade with 101 and sets the connection's limits: a client's
// messages up to 1 MiB, ours sent unfragmented. False (logged) on failure.
kolvi::net::awaitable<bool> AcceptUpgrade(
    ControlStream& ws, const kolvi::http::request<kolvi::http::string_body>& upgrade,
    const std::string& peer);

// The next request that decodes, logged with its payload's bytes in hex so that a
// test sees exactly what arrived; messages that do not decode are logged and
// skipped. Empty (logged) when the connection has ended.
kolvi::net::awaitable<std::optional<WsPacket>> ReadRequest(ControlStream& ws,
                                                           const std::string& peer);

}  // namespace sim
