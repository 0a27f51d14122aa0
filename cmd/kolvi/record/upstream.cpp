#include "upstream.h"

#include "kolvi/transport/address.h"

namespace kolvi::record {

using tcp = net::ip::tcp;

net::awaitable<std::expected<void, Error>> Dial(WsStream& ws, const transport::WsUrl& url,
                                                const std::string& urlText,
                                                std::chrono::milliseconds timeout) {
  auto fail = [&](beast::error_code ec) {
    return std::unexpected(Error::Wrap("ws dial " + urlText, ec, ErrorKind::DialFailed));
  };
  beast::error_code ec;
  auto await = net::redirect_error(net::use_awaitable, ec);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  tcp::resolver resolver(co_await net::this_coro::executor);
  auto endpoints = co_await resolver.async_resolve(transport::ResolverHost(url.host),
                                                   std::to_string(url.port), await);
  if (ec) co_return fail(ec);
  auto& tcpStream = beast::get_lowest_layer(ws);
  tcpStream.expires_at(deadline);
  co_await tcpStream.async_connect(endpoints, await);
  if (ec) co_return fail(ec);
  tcpStream.expires_never();
  tcpStream.socket().set_option(tcp::no_delay(true), ec);
  auto options = websocket::stream_base::timeout::suggested(beast::role_type::client);
  options.handshake_timeout =
      std::max(std::chrono::steady_clock::duration(std::chrono::milliseconds(1)),
               deadline - std::chrono::steady_clock::now());
  ws.set_option(options);
  ws.read_message_max(kMaxMessage);
  ws.auto_fragment(false);
  co_await ws.async_handshake(url.hostHeader, url.target, await);
  if (ec) co_return fail(ec);
  co_return std::expected<void, Error>{};
}

}  // namespace kolvi::record
