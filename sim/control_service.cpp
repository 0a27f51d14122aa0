/*
 * Accepts control connections and plays a scenario on each. A session reads the upgrade request,
 * then refuses it, leaves it unanswered or accepts it as the scenario says; an accepted one first
 * runs the onConnect steps and then loops over requests, running a list of steps after each. A
 * step that returns Flow::End ends the session, and the connection goes with the coroutine's
 * locals.
 */
#include "control_service.h"

#include <optional>

#include "control_connection.h"
#include "control_steps.h"
#include "endpoint_text.h"
#include "kolvi/api/commands.h"
#include "kolvi/common/logger.h"
#include "kolvi/proto/kolvi.pb.h"
#include "wait_for_close.h"

namespace sim {

using namespace kolvi;
using tcp = net::ip::tcp;

namespace {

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
  // Only the sending side is shut, so the client can read the whole response and then the end of
  // the stream; ec is not looked at, since the connection is finished either way.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  co_await WaitForClientToLeave(stream);
}

// Reads requests and carries out the scenario's steps after each, until the
// connection ends.
net::awaitable<void> Serve(ControlStream& ws, const Scenario& scenario, const std::string& peer) {
  for (bool first = true;; first = false) {
    std::optional<WsPacket> request = co_await ReadRequest(ws, peer);
    if (!request) co_return;
    // The first request gets the firstRequest steps and each one after it the laterRequests steps;
    // an empty list just leads to the next read.
    for (const Step& step : first ? scenario.firstRequest : scenario.laterRequests) {
      if (co_await Perform(ws, step, *request) == Flow::End) co_return;
    }
  }
}

net::awaitable<void> Session(tcp::socket socket, const Scenario& scenario) {
  std::string peer = EndpointText(socket);
  beast::tcp_stream stream(std::move(socket));
  http::request<http::string_body> upgrade;
  if (!co_await ReadUpgrade(stream, upgrade, peer)) co_return;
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
  if (!co_await AcceptUpgrade(ws, upgrade, peer)) co_return;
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
    // Perform needs a request to work from and none has been read yet, so these steps get the
    // made-up one. Serve still counts the client's first real request as the first.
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
    // The session runs detached and holds the scenario by reference, so the scenario has to
    // outlive the sessions, not just this loop.
    net::co_spawn(acceptor.get_executor(), Session(std::move(socket), scenario), net::detached);
  }
}

}  // namespace sim
