#pragma once
// Liveness of a connection to the telescope, kept as the library's long-running
// link keeps it: a WebSocket ping once nothing was heard for 5 s, and the
// connection closed once nothing was heard for 15 s. Messages, pings and pongs
// all count. Without it a peer that vanished without a FIN or RST (the Wi-Fi out
// of range) would hold a reader forever.

#include <chrono>
#include <memory>
#include <string>

#include "kolvi/common/asio.h"
#include "upstream.h"

namespace kolvi::record {

inline constexpr std::chrono::seconds kPingInterval{5};
inline constexpr std::chrono::seconds kDeadLinkTimeout{15};

class Liveness : public std::enable_shared_from_this<Liveness> {
 public:
  // Watches `ws`, an open stream on a one-threaded io_context, until Stop. The
  // stream's control callback becomes the liveness's.
  static std::shared_ptr<Liveness> Start(WsStream& ws);

  // Reading starts (or starts again after a pause of the reader's own): the
  // silence counts from now. Call it before each read.
  void Heard() { lastHeard_ = Clock::now(); }
  // Ends the watch; the stream may go once the io_context has run on.
  void Stop();
  // The link was closed for its silence; Cause() says so.
  bool dead() const { return dead_; }
  // "no answer from the telescope for 15 s"
  static std::string Cause();

  explicit Liveness(WsStream& ws);

 private:
  using Clock = std::chrono::steady_clock;
  net::awaitable<void> run();

  WsStream& ws_;
  net::steady_timer timer_;
  Clock::time_point lastHeard_ = Clock::now();
  Clock::time_point lastPing_{};
  bool pinging_ = false;
  bool stopped_ = false;
  bool dead_ = false;
};

}  // namespace kolvi::record
