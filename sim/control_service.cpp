#include "control_service.h"

#include <fmt/core.h>

#include "control_steps.h"
#include "endpoint_text.h"
#include "kolvi/api/commands.h"
#include "kolvi/common/logger.h"
#include "kolvi/proto/codec.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/proto/text_form.h"
#include "wait_for_close.h"

namespace sim {

using namespace kolvi;
using tcp = net::ip::tcp;

namespace {

auto Await(beast::error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

// The upgrade request answered with a plain HTTP response instead of 101.
net::awaitable<void> Refuse(beast::tcp_stream& stream, unsigned status) {
  beast::error_code ec;
  http::response<http::string_body> response{static_cast<http::status>(status), 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::string(http::obsolete_reason(response.result())) + "\n";
  response.keep_alive(false);
  response.prepare_payload();
  stream.expires_after(std::chrono::seconds(10));
  co_await http::async_write(stream, response, Await(ec));
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  co_await WaitForClientToLeave(stream);
}

// Reads requests and carries out the scenario's steps after each, until the
// connection ends.
net::awaitable<void> Serve(ControlStream& ws, const Scenario& scenario, const std::string& peer) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (bool first = true;; first = false) {
    co_await ws.async_read(buffer, Await(ec));
    if (ec) {
      log::Printf("sim: control connection from {} ended: {}", peer, ec.message());
      co_return;
    }
    auto data = buffer.cdata();
    std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    WsPacket request;
    auto decoded = proto::Decode(bytes, request);
    buffer.consume(buffer.size());
    if (!decoded) {
      log::Printf("sim: undecodable message of {} bytes: {}", bytes.size(),
                  decoded.error().message());
      continue;
    }
    std::string payload;
    if (request.cmd() == api::CmdWideOpenCamera) {
      ReqOpenCamera open;
      if (proto::Decode(request.data(), open)) payload = " {" + proto::TextForm(open) + "}";
    }
    // The payload's bytes in hex, so that a test sees exactly what arrived.
    std::string hex;
    if (!request.data().empty()) {
      hex = " hex=";
      for (unsigned char c : request.data()) hex += fmt::format("{:02x}", c);
    }
    log::Printf("sim: recv cmd={} module={} type={} data={} bytes client_id={}{}{}", request.cmd(),
                request.module_id(), request.type(), request.data().size(), request.client_id(),
                payload, hex);
    for (const Step& step : first ? scenario.firstRequest : scenario.laterRequests) {
      if (co_await Perform(ws, step, request) == Flow::End) co_return;
    }
  }
}

net::awaitable<void> Session(tcp::socket socket, const Scenario& scenario) {
  beast::error_code ec;
  std::string peer = EndpointText(socket);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> upgrade;
  stream.expires_after(std::chrono::seconds(10));
  co_await http::async_read(stream, buffer, upgrade, Await(ec));
  if (ec) {
    log::Printf("sim: handshake with {} failed: {}", peer, ec.message());
    co_return;
  }
  stream.expires_never();
  switch (scenario.handshake) {
    case Handshake::Refuse:
      log::Printf("sim: upgrade from {} refused with {}", peer, scenario.refuseStatus);
      co_return co_await Refuse(stream, scenario.refuseStatus);
    case Handshake::Stall:
      log::Printf("sim: upgrade from {} left unanswered", peer);
      co_return co_await WaitForClientToLeave(stream);
    case Handshake::Accept: break;
  }
  ControlStream ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(size_t{1024} * 1024);
  ws.auto_fragment(false);
  co_await ws.async_accept(upgrade, Await(ec));
  if (ec) {
    log::Printf("sim: handshake with {} failed: {}", peer, ec.message());
    co_return;
  }
  log::Printf("sim: control connection from {}", peer);
  if (!scenario.onConnect.empty()) {
    // As if the client had asked to open the wide camera with encode type 1.
    WsPacket open;
    open.set_device_id(1);
    open.set_module_id(api::ModuleIDForCmd(api::CmdWideOpenCamera));
    open.set_cmd(api::CmdWideOpenCamera);
    ReqOpenCamera request;
    request.set_rtsp_encode_type(1);
    open.set_data(request.SerializeAsString());
    for (const Step& step : scenario.onConnect) {
      if (co_await Perform(ws, step, open) == Flow::End) co_return;
    }
  }
  co_await Serve(ws, scenario, peer);
}

}  // namespace

net::awaitable<void> ServeControl(tcp::acceptor& acceptor, const Scenario& scenario) {
  while (true) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(Await(ec));
    if (ec) co_return;
    net::co_spawn(acceptor.get_executor(), Session(std::move(socket), scenario), net::detached);
  }
}

}  // namespace sim
