#include "proxy_mode.h"

#include <memory>

#include "access.h"
#include "backoff.h"
#include "kolvi/common/listen.h"
#include "liveness.h"
#include "upstream.h"

namespace kolvi::record {

using tcp = net::ip::tcp;

namespace {

std::string Peer(const tcp::socket& s) {
  beast::error_code ec;
  auto e = s.remote_endpoint(ec);
  if (ec) return "?";
  return (e.address().is_v6() ? "[" + e.address().to_string() + "]" : e.address().to_string()) +
         ":" + std::to_string(e.port());
}

// One proxied client and its link to the telescope, which is dialled again when
// it is lost while the client stays.
struct Pair {
  Pair(WsStream client, std::string peer, std::shared_ptr<void> slot)
      : slot(std::move(slot)),
        client(std::move(client)),
        telescope(std::make_shared<WsStream>(this->client.get_executor())),
        retry(this->client.get_executor()),
        peer(std::move(peer)) {}
  std::shared_ptr<void> slot;  // of the proxy's count of clients
  WsStream client;
  // Shared with a write in progress, which may outlast a re-dial.
  std::shared_ptr<WsStream> telescope;
  std::shared_ptr<WsStream> dialing;  // the next one, while it is dialled
  bool up = false;                    // the telescope's link is open
  bool clientGone = false;
  uint64_t notPassedOn = 0;  // the client's messages while the telescope was away
  net::steady_timer retry;
  kolvi_cli::Retries tries;  // of the telescope's link
  std::string peer;
};

// Dials the telescope again after a back-off until it answers; false when the
// client left or the run ended first.
net::awaitable<bool> Redial(Pair& pair, const transport::WsUrl& url, const std::string& urlText,
                            const ProxyTarget& target, const Recorder& recorder) {
  while (true) {
    beast::error_code ec;
    pair.retry.expires_after(pair.tries.Next());
    co_await pair.retry.async_wait(Await(ec));
    if (pair.clientGone || recorder.over()) co_return false;
    pair.dialing = std::make_shared<WsStream>(pair.client.get_executor());
    auto next = pair.dialing;
    auto dialed = co_await Dial(*next, url, urlText, target.timeout);
    pair.dialing.reset();
    if (pair.clientGone || recorder.over()) co_return false;
    if (dialed) {
      pair.telescope = std::move(next);
      pair.up = true;
      pair.tries.Up();
      co_return true;
    }
  }
}

// The telescope's messages to the client, recorded; a close frame from the
// telescope is passed on. A link that is lost otherwise is dialled again while
// the client stays (or, with --no-reconnect, the client's socket is closed) and
// marked in the recording by a gap line.
net::awaitable<void> FromTelescope(std::shared_ptr<Pair> pair, transport::WsUrl url,
                                   std::string urlText, ProxyTarget target, Recorder& recorder) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  while (true) {
    std::shared_ptr<WsStream> telescope = pair->telescope;
    auto live = Liveness::Start(*telescope);
    bool clientWriteFailed = false;
    while (true) {
      live->Heard();
      co_await telescope->async_read(buffer, Await(ec));
      if (ec) break;
      auto data = buffer.cdata();
      std::string_view raw(static_cast<const char*>(data.data()), data.size());
      if (!recorder.Record(raw, !telescope->got_binary(), recording::Direction::In)) break;
      pair->client.binary(telescope->got_binary());
      co_await pair->client.async_write(buffer.data(), Await(ec));
      buffer.consume(buffer.size());
      if (ec) {
        clientWriteFailed = true;
        break;
      }
    }
    live->Stop();
    pair->up = false;
    if (clientWriteFailed || recorder.over() || pair->clientGone) {
      beast::get_lowest_layer(*telescope).close();
      co_return;
    }
    if (ec == websocket::error::closed) {
      // The telescope ended it on purpose, and the WebSocket layer has answered
      // its close frame; the client gets one too.
      co_await pair->client.async_close(telescope->reason(), Await(ec));
      co_return;
    }
    std::string cause = "connection closed: " + (live->dead() ? Liveness::Cause() : ec.message());
    if (!target.reconnect) {
      Note("client {}: {}", pair->peer, cause);
      beast::get_lowest_layer(pair->client).close();
      co_return;
    }
    Note("client {}: reconnecting: {}", pair->peer, cause);
    auto downSince = std::chrono::steady_clock::now();
    pair->tries.Down(downSince);
    recorder.LinkDown(pair.get());
    bool back = co_await Redial(*pair, url, urlText, target, recorder);
    // A run that ends meanwhile ends with this link down; a client that leaves takes it along.
    if (back || pair->clientGone) recorder.LinkUp(pair.get());
    if (!back) co_return;
    auto down = std::chrono::steady_clock::now() - downSince;
    std::string lost;
    if (pair->notPassedOn > 0) {
      lost = ", " + Plural(pair->notPassedOn, "message", "messages") +
             " from the client not passed on";
    }
    pair->notPassedOn = 0;
    Note("client {}: reconnected after {:.1f} s, 1 gap{}", pair->peer,
         std::chrono::duration<double>(down).count(), lost);
    if (auto ok = recorder.file()->WriteGap(cause, down, pair->peer); !ok) {
      recorder.Fail(ok.error());
      co_return;
    }
  }
}

// The client's messages to the telescope, recorded. While the telescope's link is
// down they are not passed on (there is nothing to take them; the client's
// requests time out as they would against a lost link) but the client is still
// read, so that its pings are answered and its leaving is seen. A close frame
// from the client is passed on; any other end closes the telescope's socket.
net::awaitable<void> FromClient(std::shared_ptr<Pair> pair, ProxyTarget target,
                                Recorder& recorder) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  while (true) {
    co_await pair->client.async_read(buffer, Await(ec));
    if (ec) break;
    if (!pair->up) {
      ++pair->notPassedOn;
      buffer.consume(buffer.size());
      continue;
    }
    auto data = buffer.cdata();
    std::string_view raw(static_cast<const char*>(data.data()), data.size());
    if (!recorder.Record(raw, !pair->client.got_binary(), recording::Direction::Out)) break;
    std::shared_ptr<WsStream> telescope = pair->telescope;
    telescope->binary(pair->client.got_binary());
    co_await telescope->async_write(buffer.data(), Await(ec));
    buffer.consume(buffer.size());
    if (ec) {
      // The telescope's link is lost: its reader sees that too, and dials again.
      beast::get_lowest_layer(*telescope).close();
      if (!target.reconnect) {
        beast::get_lowest_layer(pair->client).close();
        co_return;
      }
    }
  }
  pair->clientGone = true;
  pair->retry.cancel();
  if (pair->dialing) beast::get_lowest_layer(*pair->dialing).close();
  if (ec == websocket::error::closed && pair->up) {
    // The WebSocket layer has answered the client's close frame; the telescope gets one too.
    co_await pair->telescope->async_close(pair->client.reason(), Await(ec));
    co_return;
  }
  beast::get_lowest_layer(*pair->telescope).close();
}

net::awaitable<void> Refuse(beast::tcp_stream& stream, http::status status, std::string text) {
  beast::error_code ec;
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(text) + "\n";
  response.keep_alive(false);
  response.prepare_payload();
  stream.expires_after(std::chrono::seconds(10));
  co_await http::async_write(stream, response, Await(ec));
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

net::awaitable<void> Session(tcp::socket socket, ProxyTarget target, Recorder& recorder,
                             kolvi_cli::ui::AccessPolicy access, std::shared_ptr<void> slot) {
  std::string peer = Peer(socket);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> upgrade;
  beast::error_code ec;
  stream.expires_after(std::chrono::seconds(10));
  co_await http::async_read(stream, buffer, upgrade, Await(ec));
  if (ec) co_return;
  stream.expires_never();
  if (!websocket::is_upgrade(upgrade)) {
    co_return co_await Refuse(stream, http::status::bad_request, "a WebSocket upgrade only");
  }
  auto sv = [](beast::string_view v) { return std::string_view(v.data(), v.size()); };
  kolvi_cli::ui::AccessVerdict verdict =
      kolvi_cli::ui::CheckAccess(access, {.method = sv(upgrade.method_string()),
                                          .target = sv(upgrade.target()),
                                          .host = sv(upgrade[http::field::host]),
                                          .origin = sv(upgrade[http::field::origin]),
                                          .cookie = {},
                                          .upgrade = true});
  if (verdict.status != 200) {
    Note("client {}: refused: {}", peer, verdict.reason);
    co_return co_await Refuse(stream, http::status::forbidden, verdict.reason);
  }
  transport::WsUrl url{target.host, target.port, target.hostHeader,
                       target.target.value_or(std::string(upgrade.target()))};
  std::string urlText = "ws://" + url.hostHeader + url.target;
  auto pair = std::make_shared<Pair>(WsStream(std::move(stream)), peer, std::move(slot));
  if (auto dialed = co_await Dial(*pair->telescope, url, urlText, target.timeout); !dialed) {
    Note("client {}: {}", peer, dialed.error().message());
    co_return co_await Refuse(pair->client.next_layer(), http::status::bad_gateway,
                              dialed.error().message());
  }
  pair->tries.Up();
  // Small messages go on at once, as they came, not held back for more.
  beast::get_lowest_layer(pair->client).socket().set_option(tcp::no_delay(true), ec);
  // The client is pinged as the telescope's link is: a client that vanished is
  // let go after 15 s of silence, and one that only listens is never cut off.
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
  timeouts.idle_timeout = kDeadLinkTimeout;
  timeouts.keep_alive_pings = true;
  pair->client.set_option(timeouts);
  pair->client.read_message_max(kMaxMessage);
  pair->client.auto_fragment(false);
  co_await pair->client.async_accept(upgrade, Await(ec));
  if (ec) co_return;
  Note("client {} connected on to {}", peer, urlText);
  auto ex = co_await net::this_coro::executor;
  pair->up = true;
  net::co_spawn(ex, FromTelescope(pair, url, urlText, target, recorder), net::detached);
  net::co_spawn(ex, FromClient(pair, target, recorder), net::detached);
}

// Copies bytes one way until end of file, then ends the other side's sending.
struct Sockets {
  tcp::socket client;
  tcp::socket upstream;
  std::shared_ptr<void> slot;  // of the relay's count of clients
};

net::awaitable<void> Copy(std::shared_ptr<Sockets> sockets, bool forward) {
  tcp::socket& from = forward ? sockets->client : sockets->upstream;
  tcp::socket& to = forward ? sockets->upstream : sockets->client;
  std::array<char, 16384> chunk;
  beast::error_code ec;
  while (true) {
    size_t n = co_await from.async_read_some(net::buffer(chunk), Await(ec));
    if (n > 0) {
      beast::error_code wec;
      co_await net::async_write(to, net::buffer(chunk.data(), n), Await(wec));
      if (wec) break;
    }
    if (ec == net::error::eof) {
      to.shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    if (ec) break;
  }
  // A reset or a failed write: both sides end.
  beast::error_code ignored;
  from.close(ignored);
  to.close(ignored);
}

net::awaitable<void> Relay(tcp::socket client, std::string host, uint16_t port,
                           std::chrono::milliseconds timeout, std::shared_ptr<void> slot) {
  beast::error_code ec;
  tcp::resolver resolver(client.get_executor());
  auto endpoints = co_await resolver.async_resolve(host, std::to_string(port), Await(ec));
  if (ec) co_return;
  beast::tcp_stream upstream(client.get_executor());
  upstream.expires_after(timeout);
  co_await upstream.async_connect(endpoints, Await(ec));
  if (ec) {
    Note("MJPEG relay to {}:{}: {}", host, port, ec.message());
    co_return;
  }
  auto sockets = std::make_shared<Sockets>(
      Sockets{std::move(client), upstream.release_socket(), std::move(slot)});
  auto ex = co_await net::this_coro::executor;
  net::co_spawn(ex, Copy(sockets, true), net::detached);
  net::co_spawn(ex, Copy(sockets, false), net::detached);
}

// Accepts until the acceptor closes, handing each connection and its slot to
// `serve`; past the cap a connection is turned away, and while descriptors or
// memory run short the loop pauses instead of spinning.
template <class Serve>
net::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, std::string_view what, Serve serve) {
  ConnectionSlots slots(kMaxProxyClients);
  net::steady_timer pause(acceptor.get_executor());
  bool full = false;
  while (true) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(Await(ec));
    if (ec && AcceptMustPause(ec)) {
      pause.expires_after(kAcceptPause);
      co_await pause.async_wait(Await(ec));
      if (ec || !acceptor.is_open()) co_return;
      continue;
    }
    if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    auto slot = slots.Take();
    if (!slot) {
      if (!full)
        Note("{}: {} clients connected; refusing more until some leave", what, slots.max());
      full = true;
      TurnAway(socket);
      continue;
    }
    if (slots.used() < slots.max() / 2) full = false;
    net::co_spawn(acceptor.get_executor(), serve(std::move(socket), std::move(slot)),
                  net::detached);
  }
}

}  // namespace

net::awaitable<void> ServeProxy(tcp::acceptor& acceptor, ProxyTarget target, Recorder& recorder) {
  beast::error_code ec;
  tcp::endpoint local = acceptor.local_endpoint(ec);
  const kolvi_cli::ui::AccessPolicy access =
      kolvi_cli::ui::ListenPolicy(local.address().to_string(), local.port(), "");
  co_await AcceptLoop(acceptor, "proxy", [&](tcp::socket socket, std::shared_ptr<void> slot) {
    return Session(std::move(socket), target, recorder, access, std::move(slot));
  });
}

net::awaitable<void> ServeTcpRelay(tcp::acceptor& acceptor, std::string host, uint16_t port,
                                   std::chrono::milliseconds timeout) {
  co_await AcceptLoop(acceptor, "MJPEG relay", [&](tcp::socket socket, std::shared_ptr<void> slot) {
    return Relay(std::move(socket), host, port, timeout, std::move(slot));
  });
}

}  // namespace kolvi::record
