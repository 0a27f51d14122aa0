#include "proxy_mode.h"

#include <memory>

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

// The two halves of one proxied connection.
struct Pair {
  explicit Pair(WsStream client)
      : client(std::move(client)), telescope(this->client.get_executor()) {}
  WsStream client;
  WsStream telescope;
};

// Passes every message from one side to the other and records it; a close frame
// is passed on as a close frame, any other end closes the other side's socket.
net::awaitable<void> Pump(std::shared_ptr<Pair> pair, bool fromTelescope, Recorder& recorder) {
  WsStream& from = fromTelescope ? pair->telescope : pair->client;
  WsStream& to = fromTelescope ? pair->client : pair->telescope;
  auto dir = fromTelescope ? recording::Direction::In : recording::Direction::Out;
  beast::flat_buffer buffer;
  beast::error_code ec;
  while (true) {
    co_await from.async_read(buffer, Await(ec));
    if (ec == websocket::error::closed) {
      // The WebSocket layer has answered the close frame; the other side gets one too.
      co_await to.async_close(from.reason(), Await(ec));
      co_return;
    }
    if (ec) {
      beast::get_lowest_layer(to).close();
      co_return;
    }
    auto data = buffer.cdata();
    std::string_view raw(static_cast<const char*>(data.data()), data.size());
    if (!recorder.Record(raw, !from.got_binary(), dir)) co_return;
    to.binary(from.got_binary());
    co_await to.async_write(buffer.data(), Await(ec));
    buffer.consume(buffer.size());
    if (ec) {
      beast::get_lowest_layer(from).close();
      co_return;
    }
  }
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

net::awaitable<void> Session(tcp::socket socket, ProxyTarget target, Recorder& recorder) {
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
  transport::WsUrl url{target.host, target.port, target.hostHeader,
                       target.target.value_or(std::string(upgrade.target()))};
  std::string urlText = "ws://" + url.hostHeader + url.target;
  auto pair = std::make_shared<Pair>(WsStream(std::move(stream)));
  if (auto dialed = co_await Dial(pair->telescope, url, urlText, target.timeout); !dialed) {
    Note("client {}: {}", peer, dialed.error().message());
    co_return co_await Refuse(pair->client.next_layer(), http::status::bad_gateway,
                              dialed.error().message());
  }
  // Small messages go on at once, as they came, not held back for more.
  beast::get_lowest_layer(pair->client).socket().set_option(tcp::no_delay(true), ec);
  pair->client.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  pair->client.read_message_max(kMaxMessage);
  pair->client.auto_fragment(false);
  co_await pair->client.async_accept(upgrade, Await(ec));
  if (ec) co_return;
  Note("client {} connected on to {}", peer, urlText);
  auto ex = co_await net::this_coro::executor;
  net::co_spawn(ex, Pump(pair, true, recorder), net::detached);
  net::co_spawn(ex, Pump(pair, false, recorder), net::detached);
}

// Copies bytes one way until end of file, then ends the other side's sending.
net::awaitable<void> Copy(std::shared_ptr<std::pair<tcp::socket, tcp::socket>> sockets,
                          bool forward) {
  tcp::socket& from = forward ? sockets->first : sockets->second;
  tcp::socket& to = forward ? sockets->second : sockets->first;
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
                           std::chrono::milliseconds timeout) {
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
  auto sockets = std::make_shared<std::pair<tcp::socket, tcp::socket>>(std::move(client),
                                                                       upstream.release_socket());
  auto ex = co_await net::this_coro::executor;
  net::co_spawn(ex, Copy(sockets, true), net::detached);
  net::co_spawn(ex, Copy(sockets, false), net::detached);
}

}  // namespace

net::awaitable<void> ServeProxy(tcp::acceptor& acceptor, ProxyTarget target, Recorder& recorder) {
  while (true) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(Await(ec));
    if (ec) co_return;
    net::co_spawn(acceptor.get_executor(), Session(std::move(socket), target, recorder),
                  net::detached);
  }
}

net::awaitable<void> ServeTcpRelay(tcp::acceptor& acceptor, std::string host, uint16_t port,
                                   std::chrono::milliseconds timeout) {
  while (true) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(Await(ec));
    if (ec) co_return;
    net::co_spawn(acceptor.get_executor(), Relay(std::move(socket), host, port, timeout),
                  net::detached);
  }
}

}  // namespace kolvi::record
