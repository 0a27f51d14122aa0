#pragma once
// The load peer: a control service that floods each new connection with
// notifications as fast as the socket takes them, ends the flood with one packet
// of its own command, and from then on answers every request at once with a packet
// of the same command. The benchmark client and its frame-reading ceiling measure
// themselves against it.

#include <cstddef>
#include <cstdint>

#include "common/asio.h"

namespace sim {

inline constexpr unsigned kFloodCmd = 15234;
inline constexpr unsigned kFloodEndCmd = 15299;

struct LoadOptions {
  uint64_t count = 100000;  // flood packets per connection
  size_t payload = 16;      // bytes of `data` in each
};

kolvi::net::awaitable<void> ServeLoad(kolvi::net::ip::tcp::acceptor& acceptor,
                                      const LoadOptions& options);

}  // namespace sim
