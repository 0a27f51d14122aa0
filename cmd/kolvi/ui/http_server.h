#pragma once
// The page's server: HTTP and the push WebSocket on one port. Every request
// passes the access checks (access.h) first; then "/ws" is the push socket,
// "/api/stream" the relayed camera stream, "/api/..." the JSON API, and the rest
// the page's built-in files. At most kMaxConnections are held at once; those
// past it get a 503 and are closed.

#include <expected>
#include <string>

#include "access.h"
#include "api.h"
#include "kolvi/common/asio.h"
#include "kolvi/common/listen.h"
#include "ui_context.h"

namespace kolvi_cli::ui {

// A page holds a few (its push socket, the camera, a request or two), and a
// machine a few tabs; a flood of them must not take every descriptor.
inline constexpr size_t kMaxConnections = 256;

class HttpServer {
 public:
  HttpServer(UiContext& context, AccessPolicy policy)
      : c_(context), policy_(std::move(policy)), api_(context), acceptor_(context.io) {}

  std::expected<void, std::string> Listen(const kolvi::net::ip::address& address,
                                          unsigned short port);
  // Starts accepting (on the io thread, once run).
  void Start();
  void Stop();

 private:
  kolvi::net::awaitable<void> acceptLoop();
  kolvi::net::awaitable<void> session(kolvi::net::ip::tcp::socket socket,
                                      [[maybe_unused]] std::shared_ptr<void> slot);
  kolvi::net::awaitable<void> stream(kolvi::beast::tcp_stream& stream, bool keepCookie,
                                     const std::string& cookie);

  UiContext& c_;
  const AccessPolicy policy_;
  Api api_;
  kolvi::net::ip::tcp::acceptor acceptor_;
  kolvi::ConnectionSlots slots_{kMaxConnections};
  bool full_ = false;  // said once on standard error until the count falls
};

}  // namespace kolvi_cli::ui
