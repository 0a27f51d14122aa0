/*
 * Opens the recorder's WebSocket connection and words what went wrong when that fails. Dial looks
 * up the host, connects and shakes hands on the caller's stream; its steps share one error code,
 * so each result must be looked at before the next step overwrites it. A refused upgrade takes its
 * own path: DeclinedBecause builds the text from the HTTP response, and the peer's words go
 * through Printable on the way.
 */
#include "upstream.h"

#include "kolvi/transport/address.h"

namespace kolvi::record {

using tcp = net::ip::tcp;

std::string DeclinedBecause(const websocket::response_type& response) {
  std::string out =
      "the server declined the WebSocket upgrade: HTTP " + std::to_string(response.result_int());
  beast::string_view r = response.reason();
  std::string_view reason(r.data(), r.size());
  if (!reason.empty()) out += " " + Printable(reason, 80);
  // The body's first line, which often says why ("a WebSocket upgrade only").
  std::string_view body = response.body();
  // Without a line break find_first_of returns npos, and substr then keeps the whole body.
  body = body.substr(0, body.find_first_of("\r\n"));
  if (!body.empty()) out += ": " + Printable(body, 200);
  return out;
}

std::string Printable(std::string_view text, size_t limit) {
  std::string out;
  for (char c : text.substr(0, limit)) {
    // As a signed char, a byte from 0x80 up would be negative and count as a control character;
    // unsigned, UTF-8 text passes unchanged.
    auto u = static_cast<unsigned char>(c);
    out += u < 0x20 || u == 0x7f ? '?' : c;
  }
  if (text.size() > limit) out += "...";
  return out;
}

net::awaitable<std::expected<void, Error>> Dial(WsStream& ws, const transport::WsUrl& url,
                                                const std::string& urlText,
                                                std::chrono::milliseconds timeout) {
  auto fail = [&](beast::error_code ec) {
    return std::unexpected(Error::Wrap("ws dial " + urlText, ec, ErrorKind::DialFailed));
  };
  beast::error_code ec;
  // With this token a failed step fills ec instead of throwing.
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
  // The stream's own timer has to be off from here on: the WebSocket layer keeps its timeouts
  // itself.
  tcpStream.expires_never();
  tcpStream.socket().set_option(tcp::no_delay(true), ec);
  auto options = websocket::stream_base::timeout::suggested(beast::role_type::client);
  // The handshake gets what the earlier steps left: of 5 s with 4.2 s used, 800 ms. The floor of 1
  // ms keeps a deadline already past from giving a negative timeout.
  options.handshake_timeout =
      std::max(std::chrono::steady_clock::duration(std::chrono::milliseconds(1)),
               deadline - std::chrono::steady_clock::now());
  ws.set_option(options);
  ws.read_message_max(kMaxMessage);
  ws.auto_fragment(false);
  websocket::response_type response;
  co_await ws.async_handshake(response, url.hostHeader, url.target, await);
  if (ec == websocket::error::upgrade_declined) {
    // "declined by the remote peer" alone does not say what the server said.
    co_return std::unexpected(
        Error("ws dial " + urlText, Error(DeclinedBecause(response), ec), ErrorKind::DialFailed));
  }
  if (ec) co_return fail(ec);
  co_return std::expected<void, Error>{};
}

}  // namespace kolvi::record
