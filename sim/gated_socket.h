#pragma once
// A half-open link: while a gate is shut, the control connections neither read
// nor write a byte, WebSocket pings and pongs included, without closing. The
// gate sits under the WebSocket layer, so that the layer's own answers to a
// client's pings wait too; a stream above it only sees its reads and writes take
// longer.

#include <chrono>
#include <utility>

#include "kolvi/common/asio.h"

namespace sim {

class Gate {
 public:
  explicit Gate(const kolvi::net::any_io_executor& executor)
      : timer_(executor, kolvi::net::steady_timer::time_point::max()) {}

  bool open() const { return open_; }
  void Shut() { open_ = false; }
  // Wakes everything that waits for it.
  void Open() {
    open_ = true;
    timer_.cancel();
  }

  // Completes when Open is next called (with operation_aborted, which means
  // nothing): the caller checks open() first and again after.
  template <typename Token>
  auto AsyncWaitForOpen(Token&& token) {
    return timer_.async_wait(std::forward<Token>(token));
  }

 private:
  bool open_ = true;
  kolvi::net::steady_timer timer_;  // never expires: Open cancels its waits
};

// A TCP socket whose reads and writes pass the gate: each waits for the gate to
// be open before it starts, and a read that finished while the gate was shut
// hands its bytes on only once it opens again. An operation already under way
// when the gate shuts is not interrupted.
class GatedSocket {
 public:
  using socket_type = kolvi::net::ip::tcp::socket;
  using executor_type = socket_type::executor_type;

  GatedSocket(socket_type socket, Gate& gate) : socket_(std::move(socket)), gate_(&gate) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  socket_type& next_layer() noexcept { return socket_; }
  const socket_type& next_layer() const noexcept { return socket_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return kolvi::net::async_compose<Token, void(kolvi::beast::error_code, size_t)>(
        Op<Buffers, true>{*this, buffers}, token, socket_);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return kolvi::net::async_compose<Token, void(kolvi::beast::error_code, size_t)>(
        Op<Buffers, false>{*this, buffers}, token, socket_);
  }

 private:
  template <typename Buffers, bool Read>
  struct Op {
    GatedSocket& s;
    Buffers buffers;
    enum { Before, Moving, After } state = Before;
    kolvi::beast::error_code result = {};
    size_t moved = 0;

    template <typename Self>
    void operator()(Self& self, kolvi::beast::error_code ec = {}, size_t n = 0) {
      switch (state) {
        case Before:
          if (!s.gate_->open()) return s.gate_->AsyncWaitForOpen(std::move(self));
          state = Moving;
          if constexpr (Read) {
            s.socket_.async_read_some(buffers, std::move(self));
          } else {
            s.socket_.async_write_some(buffers, std::move(self));
          }
          return;
        case Moving:
          result = ec;
          moved = n;
          state = After;
          [[fallthrough]];
        case After:
          // Only what was read waits: a write's bytes are gone already.
          if (Read && !s.gate_->open()) return s.gate_->AsyncWaitForOpen(std::move(self));
          self.complete(result, moved);
          return;
      }
    }
  };

  socket_type socket_;
  Gate* gate_;
};

// The closing handshake's end, as for the socket underneath (found by the
// WebSocket layer by argument-dependent lookup).
inline void teardown(kolvi::beast::role_type role, GatedSocket& s, kolvi::beast::error_code& ec) {
  kolvi::websocket::teardown(role, s.next_layer(), ec);
}

template <typename Handler>
void async_teardown(kolvi::beast::role_type role, GatedSocket& s, Handler&& handler) {
  kolvi::websocket::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace sim
