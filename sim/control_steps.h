#pragma once
// Carrying out one step of a scenario on a control connection, after a request.

#include "kolvi/common/asio.h"
#include "kolvi/proto/kolvi.pb.h"
#include "scenario.h"

namespace sim {

using ControlStream = kolvi::websocket::stream<kolvi::beast::tcp_stream>;

enum class Flow {
  Continue,  // go on with the next step, then read the next request
  End,       // the connection is over (closed, reset or failed)
};

kolvi::net::awaitable<Flow> Perform(ControlStream& ws, const Step& step, const WsPacket& request);

}  // namespace sim
