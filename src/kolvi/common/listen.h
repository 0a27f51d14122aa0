#pragma once
// Opening a listening socket, for the programs that serve: the simulator, the
// recording proxy and the page's server; and what their accept loops share.

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <system_error>

#include "kolvi/common/asio.h"

namespace kolvi {

// Opens, binds (the address reusable at once after a restart) and listens. The
// error reads "cannot listen on HOST:PORT: why".
inline std::expected<void, std::string> Listen(net::ip::tcp::acceptor& acceptor,
                                               const net::ip::address& address,
                                               unsigned short port) {
  beast::error_code ec;
  net::ip::tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) return {};
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return std::unexpected(fmt::format("cannot listen on {}:{}: {}", host, port, ec.message()));
}

// An accept that failed for want of descriptors or memory fails again at once
// while the want lasts, with the connection still queued: the loop waits this long
// before it tries again instead of spinning.
inline constexpr std::chrono::milliseconds kAcceptPause{100};

inline bool AcceptMustPause(const beast::error_code& ec) {
  // Boost's own conditions: a test against std::errc goes through Boost's bridge to
  // std::error_category, which UBSan's vptr check (Boost 1.74) takes for a bad type.
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory;
}

// A count of the connections a server holds, up to a cap. Take() gives a slot
// that is given back when the last copy of it goes, or null at the cap.
class ConnectionSlots {
 public:
  explicit ConnectionSlots(size_t max) : state_(std::make_shared<State>(max)) {}

  std::shared_ptr<void> Take() {
    size_t now = state_->used.load();
    do {
      if (now >= state_->max) return nullptr;
    } while (!state_->used.compare_exchange_weak(now, now + 1));
    // Points at the count (never deleted through it): a slot tests true.
    return std::shared_ptr<void>(state_.get(), [state = state_](void*) { --state->used; });
  }
  size_t used() const { return state_->used.load(); }
  size_t max() const { return state_->max; }

 private:
  struct State {
    explicit State(size_t m) : max(m) {}
    const size_t max;
    std::atomic<size_t> used{0};
  };
  std::shared_ptr<State> state_;
};

// Answers a connection past the cap with a 503 and closes it, without waiting:
// a client that reads nothing gets nothing.
inline void TurnAway(net::ip::tcp::socket& socket) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 40\r\n"
      "Connection: close\r\n\r\ntoo many connections; try again shortly\n";
  beast::error_code ec;
  socket.non_blocking(true, ec);
  if (!ec) socket.write_some(net::buffer(kBusy.data(), kBusy.size()), ec);
  socket.shutdown(net::ip::tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

}  // namespace kolvi
