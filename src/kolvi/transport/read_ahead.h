#pragma once
// A byte buffer beneath the WebSocket stream. Beast takes at most 1536 bytes from
// its next layer per read, so a flood of 1 KiB messages costs a system call and a
// trip through the reactor for almost every message. This layer reads whatever the
// socket holds, up to 64 KiB at a time, and serves Beast's reads from memory. It
// knows nothing of frames: bytes in, the same bytes out. Writes pass straight
// through.

#include <cstddef>
#include <utility>

#include "kolvi/common/asio.h"

namespace kolvi::transport {

template <typename NextLayer>
class ReadAhead {
 public:
  using executor_type = typename NextLayer::executor_type;
  using next_layer_type = NextLayer;

  static constexpr size_t kChunk = size_t{64} * 1024;

  template <typename... Args>
  explicit ReadAhead(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }

  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }

  // async_compose<Handler> takes the handler by the name it was deduced as.
  template <typename MutableBuffers, typename Handler>
  // NOLINTNEXTLINE(cppcoreguidelines-missing-std-forward)
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return net::async_compose<Handler, void(beast::error_code, size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, handler, next_);
  }

  template <typename ConstBuffers, typename Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  template <typename MutableBuffers>
  struct ReadOp {
    ReadAhead& s;
    MutableBuffers buffers;
    bool started = false;

    template <typename Self>
    void operator()(Self& self, beast::error_code ec = {}, size_t n = 0) {
      if (!started) {
        started = true;
        if (s.buffer_.size() > 0 || net::buffer_size(buffers) == 0) {
          // Served from memory; the handler still runs later, never inside the call.
          size_t copied = s.take(buffers);
          net::post(s.get_executor(), [self = std::move(self), copied]() mutable {
            self.complete(beast::error_code(), copied);
          });
          return;
        }
        s.next_.async_read_some(s.buffer_.prepare(kChunk), std::move(self));
        return;
      }
      s.buffer_.commit(n);
      if (ec && s.buffer_.size() == 0) return self.complete(ec, 0);
      self.complete(beast::error_code(), s.take(buffers));
    }
  };

  template <typename MutableBuffers>
  size_t take(const MutableBuffers& buffers) {
    size_t copied = net::buffer_copy(buffers, buffer_.data());
    buffer_.consume(copied);
    return copied;
  }

  NextLayer next_;
  beast::flat_buffer buffer_;
};

// The closing of the connection beneath, for the WebSocket layer.
template <typename NextLayer>
void teardown(beast::role_type role, ReadAhead<NextLayer>& stream, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <typename NextLayer, typename Handler>
void async_teardown(beast::role_type role, ReadAhead<NextLayer>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace kolvi::transport
