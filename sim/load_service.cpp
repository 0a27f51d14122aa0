#include "load_service.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <chrono>
#include <thread>

#include "endpoint_text.h"
#include "kolvi/api/commands.h"
#include "kolvi/common/logger.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/packet.h"

namespace sim {

using namespace kolvi;
using tcp = net::ip::tcp;
using local = net::local::stream_protocol;

namespace {

// The bytes of one binary message as a server-side Beast stream frames it, taken
// off a socket pair. Server frames are unmasked and carry no state, so one frame
// written many times is the same stream as many writes of the message, and the
// flood can go out in large writes instead of one system call per packet.
std::string RenderFrame(const std::string& message) {
  net::io_context ioc;
  local::socket a(ioc), b(ioc);
  net::local::connect_pair(a, b);
  websocket::stream<local::socket&> server(a);
  websocket::stream<local::socket&> client(b);
  std::thread shake([&] { client.handshake("load", "/"); });
  server.accept();
  shake.join();
  server.binary(true);
  server.write(net::buffer(message));
  a.shutdown(local::socket::shutdown_send);
  std::string frame;
  beast::error_code ec;
  char chunk[4096];
  while (true) {
    size_t n = b.read_some(net::buffer(chunk), ec);
    if (ec) break;
    frame.append(chunk, n);
  }
  return frame;
}

WsPacket Packet(uint32_t cmd, uint32_t type, std::string data) {
  WsPacket p;
  p.set_major_version(transport::WsMajorVersion);
  p.set_minor_version(transport::WsMinorVersion);
  p.set_device_id(1);
  p.set_module_id(api::ModuleIDForCmd(cmd));
  p.set_cmd(cmd);
  p.set_type(type);
  p.set_data(std::move(data));
  return p;
}

// A block of whole frames of the flood packet, shared by every session.
struct Flood {
  std::string frame;
  std::string block;
  size_t framesPerBlock = 1;
};

// One connection after its handshake: the flood, the end packet, then echoes.
void Serve(websocket::stream<beast::tcp_stream>& ws, const LoadOptions& options, const Flood& flood,
           const std::string& peer) {
  beast::error_code ec;
  auto& socket = ws.next_layer().socket();
  if (options.rate > 0) {
    // A steady stream: packet i is due at start + i periods. Deadlines are taken
    // from the start, not from the last wake-up, so a late wake-up shortens the
    // next wait instead of shifting every later packet.
    using Clock = net::steady_timer::clock_type;
    auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / options.rate;
    net::steady_timer timer(ws.get_executor());
    auto start = Clock::now();
    for (uint64_t i = 0; i < options.count && !ec; ++i) {
      timer.expires_at(start + period * static_cast<Clock::rep>(i));
      timer.wait(ec);
      if (!ec) net::write(socket, net::buffer(flood.frame), ec);
    }
  } else {
    // The flood: whole blocks of frames, then the frames that are left.
    uint64_t left = options.count;
    while (left >= flood.framesPerBlock && !ec) {
      net::write(socket, net::buffer(flood.block), ec);
      left -= flood.framesPerBlock;
    }
    if (!ec && left > 0)
      net::write(socket, net::buffer(flood.block.data(), left * flood.frame.size()), ec);
  }
  ws.binary(true);
  if (!ec) {
    std::string end = Packet(kFloodEndCmd, transport::MsgNotification, {}).SerializeAsString();
    ws.write(net::buffer(end), ec);
  }

  // Then every request is answered at once with its command and data.
  beast::flat_buffer buffer;
  WsPacket request;
  std::string reply;
  while (!ec) {
    ws.read(buffer, ec);
    if (ec) break;
    auto data = buffer.cdata();
    bool ok = request.ParseFromArray(data.data(), static_cast<int>(data.size()));
    buffer.consume(buffer.size());
    if (!ok) continue;
    WsPacket answer = Packet(request.cmd(), transport::MsgResponse, request.data());
    answer.set_module_id(request.module_id());
    answer.set_client_id(request.client_id());
    reply.clear();
    answer.AppendToString(&reply);
    ws.write(net::buffer(reply), ec);
  }
  if (ec != websocket::error::closed && ec != net::error::eof &&
      ec != net::error::connection_reset) {
    log::Printf("sim: load connection from {} ended: {}", peer, ec.message());
  }
}

net::awaitable<void> Session(tcp::socket socket, LoadOptions options,
                             std::shared_ptr<const Flood> flood) {
  beast::error_code ec;
  std::string peer = EndpointText(socket);
  socket.set_option(tcp::no_delay(true), ec);
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10),
                                                websocket::stream_base::none(), false});
  co_await ws.async_accept(Await(ec));
  if (ec) {
    log::Printf("sim: load handshake with {} failed: {}", peer, ec.message());
    co_return;
  }

  // The rest of the session runs on a thread of its own with blocking calls: an
  // echo then costs one read and one write, no trip through the scheduler, so the
  // peer adds as little as it can to the round trips measured against it.
  std::thread([ws = std::move(ws), options, flood, peer]() mutable {
    Serve(ws, options, *flood, peer);
  }).detach();
}

}  // namespace

net::awaitable<void> ServeLoad(tcp::acceptor& acceptor, const LoadOptions& options) {
  auto flood = std::make_shared<Flood>();
  flood->frame =
      RenderFrame(Packet(kFloodCmd, transport::MsgNotification, std::string(options.payload, 'x'))
                      .SerializeAsString());
  constexpr size_t kBlockBytes = size_t{256} * 1024;
  flood->framesPerBlock = std::max<size_t>(1, kBlockBytes / flood->frame.size());
  for (size_t i = 0; i < flood->framesPerBlock; ++i) flood->block += flood->frame;

  while (true) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(Await(ec));
    if (ec) co_return;
    net::co_spawn(acceptor.get_executor(), Session(std::move(socket), options, flood),
                  net::detached);
  }
}

}  // namespace sim
