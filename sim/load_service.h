#pragma once
// The load peer: a control service that floods each new connection with
// notifications as fast as the socket takes them (or streams them at a steady
// rate), ends the flood with one packet of its own command, and from then on
// answers every request at once with a packet of the same command. The benchmark
// client and its yardsticks measure themselves against it.

#include <cstddef>
#include <cstdint>

#include "kolvi/common/asio.h"

namespace sim {

inline constexpr unsigned kFloodCmd = 15234;
inline constexpr unsigned kFloodEndCmd = 15299;

struct LoadOptions {
  uint64_t count = 100000;  // flood packets per connection
  size_t payload = 16;      // bytes of `data` in each
  uint32_t rate = 0;        // packets a second, one write each; 0: as fast as it goes
};

kolvi::net::awaitable<void> ServeLoad(kolvi::net::ip::tcp::acceptor& acceptor,
                                      const LoadOptions& options);

}  // namespace sim
