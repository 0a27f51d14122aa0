#pragma once
// The control service of telescope-sim --replay: plays a recording (see
// replay_plan.h) to every client that connects; a request the recording never
// saw is answered as the normal scenario answers it.

#include "kolvi/common/asio.h"
#include "replay_plan.h"

namespace sim {

kolvi::net::awaitable<void> ServeReplay(kolvi::net::ip::tcp::acceptor& acceptor,
                                        const ReplayPlan& plan);

}  // namespace sim
