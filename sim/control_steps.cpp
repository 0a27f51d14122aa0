/*
 * Turns each step of a scenario into traffic on the WebSocket. Perform picks a helper by the
 * step's act; the helpers write, wait or close, and report Flow::Continue or Flow::End, so the
 * caller knows whether the connection can take another step. Write errors pass through Checked,
 * which logs them and ends the session.
 */
#include "control_steps.h"

#include <chrono>
#include <string>

#include "kolvi/common/logger.h"
#include "packets.h"
#include "tcp_reset.h"

namespace sim {

using namespace kolvi;

namespace {

Flow Checked(const beast::error_code& ec) {
  if (!ec) return Flow::Continue;
  log::Printf("sim: write error: {}", ec.message());
  return Flow::End;
}

net::awaitable<Flow> SendMessage(ControlStream& ws, const std::string& bytes, bool text) {
  beast::error_code ec;
  // The text flag stays set on the stream, so it is set anew for every message: otherwise a packet
  // sent after text junk would go out as text too.
  ws.text(text);
  co_await ws.async_write(net::buffer(bytes), Await(ec));
  co_return Checked(ec);
}

// One frame per byte, each followed by a ping: control frames in the middle of a
// fragmented message.
net::awaitable<Flow> SendFragmented(ControlStream& ws, const std::string& bytes) {
  beast::error_code ec;
  ws.binary(true);
  for (size_t i = 0; i < bytes.size() && !ec; ++i) {
    bool last = i + 1 == bytes.size();
    co_await ws.async_write_some(last, net::buffer(bytes.data() + i, 1), Await(ec));
    // No ping follows the last byte, since the message is complete by then. Three bytes give
    // frame, ping, frame, ping, frame, and only the third frame is marked final.
    if (!ec && !last) co_await ws.async_ping({}, Await(ec));
  }
  co_return Checked(ec);
}

net::awaitable<Flow> SendPacket(ControlStream& ws, const WsPacket& packet, bool fragmented) {
  std::string bytes = Bytes(packet);
  if (fragmented) co_return co_await SendFragmented(ws, bytes);
  co_return co_await SendMessage(ws, bytes, false);
}

net::awaitable<Flow> SendPings(ControlStream& ws, unsigned count) {
  beast::error_code ec;
  for (unsigned i = 0; i < count && !ec; ++i) co_await ws.async_ping({}, Await(ec));
  co_return Checked(ec);
}

net::awaitable<Flow> SendFlood(ControlStream& ws, const WsPacket& request, unsigned count) {
  // Encoded once and sent count times, so the loop does nothing but write and every message is
  // byte for byte the same.
  std::string bytes = Bytes(FloodPacket(request));
  for (unsigned i = 0; i < count; ++i) {
    if (co_await SendMessage(ws, bytes, false) == Flow::End) co_return Flow::End;
  }
  co_return Flow::Continue;
}

net::awaitable<Flow> Pause(ControlStream& ws, std::chrono::milliseconds delay) {
  beast::error_code ec;
  net::steady_timer timer(ws.get_executor(), delay);
  co_await timer.async_wait(Await(ec));
  co_return Flow::Continue;
}

// The closing handshake as the server starts it; the stream tears the TCP
// connection down once the client has answered.
net::awaitable<Flow> Close(ControlStream& ws) {
  beast::error_code ec;
  co_await ws.async_close(websocket::close_code::normal, Await(ec));
  if (ec) log::Printf("sim: close error: {}", ec.message());
  // Nothing can be sent after a close frame, so this is End whether or not the handshake
  // succeeded.
  co_return Flow::End;
}

}  // namespace

net::awaitable<Flow> Perform(ControlStream& ws, const Step& step, const WsPacket& request) {
  switch (step.act) {
    case Act::Answer: co_return co_await SendPacket(ws, AnswerTo(request), step.fragmented);
    case Act::StreamType:
      if (auto stream = StreamTypeFor(request)) {
        co_return co_await SendPacket(ws, *stream, step.fragmented);
      }
      // Having no packet for this request is not an error: the step is passed over and the next
      // one runs.
      co_return Flow::Continue;
    case Act::BinaryJunk: co_return co_await SendMessage(ws, std::string(kBinaryJunk), false);
    case Act::TextJunk: co_return co_await SendMessage(ws, std::string(kTextJunk), true);
    case Act::Pings: co_return co_await SendPings(ws, step.count);
    case Act::Flood: co_return co_await SendFlood(ws, request, step.count);
    case Act::BigPacket: co_return co_await SendPacket(ws, BigPacket(request), false);
    case Act::Wait: co_return co_await Pause(ws, step.delay);
    case Act::CloseFrame: co_return co_await Close(ws);
    case Act::Reset: ResetConnection(beast::get_lowest_layer(ws).socket()); co_return Flow::End;
  }
  co_return Flow::End;
}

}  // namespace sim
