/*
 * Takes one client from its HTTP upgrade to decoded requests. The upgrade is read from the bare
 * TCP stream, answered on the WebSocket stream that has taken that stream over, and then messages
 * are read on the same WebSocket, so the three steps only work in this order. Failures are logged
 * with the peer's text and come back as false or an empty optional, which tells the caller to
 * leave.
 */
#include "control_connection.h"

#include <fmt/core.h>

#include "kolvi/api/commands.h"
#include "kolvi/common/logger.h"
#include "kolvi/proto/codec.h"
#include "kolvi/proto/text_form.h"

namespace sim {

using namespace kolvi;

namespace {

void LogRequest(const WsPacket& request) {
  std::string payload;
  if (request.cmd() == api::CmdWideOpenCamera) {
    ReqOpenCamera open;
    if (proto::Decode(request.data(), open)) payload = " {" + proto::TextForm(open) + "}";
  }
  std::string hex;
  if (!request.data().empty()) {
    hex = " hex=";
    for (unsigned char c : request.data()) hex += fmt::format("{:02x}", c);
  }
  log::Printf("sim: recv cmd={} module={} type={} data={} bytes client_id={}{}{}", request.cmd(),
              request.module_id(), request.type(), request.data().size(), request.client_id(),
              payload, hex);
}

}  // namespace

net::awaitable<bool> ReadUpgrade(beast::tcp_stream& stream,
                                 http::request<http::string_body>& upgrade,
                                 const std::string& peer) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  stream.expires_after(std::chrono::seconds(10));
  co_await http::async_read(stream, buffer, upgrade, Await(ec));
  // The WebSocket stream built on this one keeps its own timeouts, so the 10 s deadline is lifted
  // first; left in place it could cut off a working connection.
  stream.expires_never();
  if (ec) log::Printf("sim: handshake with {} failed: {}", peer, ec.message());
  co_return !ec;
}

net::awaitable<bool> AcceptUpgrade(ControlStream& ws,
                                   const http::request<http::string_body>& upgrade,
                                   const std::string& peer) {
  beast::error_code ec;
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(size_t{1024} * 1024);
  ws.auto_fragment(false);
  co_await ws.async_accept(upgrade, Await(ec));
  if (ec) log::Printf("sim: handshake with {} failed: {}", peer, ec.message());
  co_return !ec;
}

net::awaitable<std::optional<WsPacket>> ReadRequest(ControlStream& ws, const std::string& peer) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  while (true) {
    co_await ws.async_read(buffer, Await(ec));
    if (ec) {
      log::Printf("sim: control connection from {} ended: {}", peer, ec.message());
      co_return std::nullopt;
    }
    auto data = buffer.cdata();
    std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    WsPacket request;
    auto decoded = proto::Decode(bytes, request);
    // Done whether or not the decode worked: async_read appends, so bytes left here would run into
    // the next message. After this only the length of bytes may be used, not what it points to.
    buffer.consume(buffer.size());
    if (decoded) {
      LogRequest(request);
      co_return request;
    }
    log::Printf("sim: undecodable message of {} bytes: {}", bytes.size(),
                decoded.error().message());
  }
}

}  // namespace sim
