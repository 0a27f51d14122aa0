#include "control_service.h"

#include "api/commands.h"
#include "common/logger.h"
#include "endpoint_text.h"
#include "kolvi.pb.h"
#include "proto/codec.h"
#include "proto/text_form.h"
#include "transport/client.h"

namespace sim {

using namespace kolvi;
using tcp = net::ip::tcp;

namespace {

auto Await(beast::error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

WsPacket Reply(const WsPacket& request, uint32_t type, uint32_t cmd, uint32_t module,
               std::string data) {
  WsPacket p;
  p.set_major_version(transport::WsMajorVersion);
  p.set_minor_version(transport::WsMinorVersion);
  p.set_device_id(request.device_id());
  p.set_module_id(module);
  p.set_cmd(cmd);
  p.set_type(type);
  p.set_data(std::move(data));
  p.set_client_id(request.client_id());
  return p;
}

net::awaitable<bool> SendPacket(websocket::stream<beast::tcp_stream>& ws, const WsPacket& packet) {
  beast::error_code ec;
  std::string bytes = proto::Encode(packet).value_or(std::string());
  ws.binary(true);
  co_await ws.async_write(net::buffer(bytes), Await(ec));
  if (ec) log::Printf("sim: write error: {}", ec.message());
  co_return !ec;
}

net::awaitable<void> Session(tcp::socket socket, const Scenario& scenario) {
  beast::error_code ec;
  std::string peer = EndpointText(socket);
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  co_await ws.async_accept(Await(ec));
  if (ec) {
    log::Printf("sim: handshake with {} failed: {}", peer, ec.message());
    co_return;
  }
  log::Printf("sim: control connection from {}", peer);

  beast::flat_buffer buffer;
  while (true) {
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
    log::Printf("sim: recv cmd={} module={} type={} data={} bytes client_id={}{}", request.cmd(),
                request.module_id(), request.type(), request.data().size(), request.client_id(),
                payload);
    if (!scenario.answer) continue;

    // Every request is answered with an empty common reply (result code 0).
    if (!co_await SendPacket(ws, Reply(request, transport::MsgResponse, request.cmd(),
                                       request.module_id(), std::string()))) {
      co_return;
    }
    if (request.cmd() == api::CmdWideOpenCamera && scenario.notifyStreamType) {
      ReqOpenCamera open;
      (void)proto::Decode(request.data(), open);
      StreamType stream;
      stream.set_stream_type(open.rtsp_encode_type());
      stream.set_cam_id(1);
      auto payload = proto::Encode(stream).value_or(std::string());
      if (!co_await SendPacket(ws, Reply(request, transport::MsgNotification, kStreamTypeCmd,
                                         api::ModuleIDForCmd(kStreamTypeCmd), payload))) {
        co_return;
      }
    }
  }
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
