// Fuzzes the connection's reader with whatever bytes a peer may send. A listener in
// this process (loopback only) accepts the Client's connection and completes the
// opening handshake, then writes the input straight onto the TCP socket beneath the
// WebSocket layer (bad opcodes, reserved bits, fragments with control frames
// between them, masked frames, lengths that lie) and closes its side. The client
// must deliver only packets that the stream really held, in order, end its reader,
// let a later Send return within its time-out, and close.
//
// Input: one header byte, then the raw bytes.
//   bits 0-1: that many well-formed packets first (written by Beast);
//   bit 2:    a ping first;
//   bit 3:    then the first part of a fragmented binary message, so that the raw
//             bytes arrive in the middle of a message;
//   bit 4:    the well-formed packets as text messages.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_check.h"
#include "kolvi/common/asio.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/client.h"

namespace {

using namespace kolvi;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One listener for the whole process, on an address derived from the process id so
// that parallel fuzzing jobs do not meet (127.0.15.240 and up are the tests').
struct Listener {
  Listener() : acceptor(ioc) {
    for (int k = 0; k < 239; ++k) {
      address = "127.0.15." + std::to_string(1 + (::getpid() + k) % 239);
      beast::error_code ec;
      tcp::endpoint endpoint(net::ip::make_address(address), transport::WsPort);
      if (acceptor.is_open()) acceptor.close(ec);
      acceptor.open(endpoint.protocol(), ec);
      if (!ec) acceptor.bind(endpoint, ec);
      if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
      if (!ec) return;
    }
    std::fprintf(stderr, "fuzz_ws_reader: no free address in 127.0.15.1-239\n");
    std::abort();
  }

  net::io_context ioc;
  tcp::acceptor acceptor;
  std::string address;
};

Listener& TheListener() {
  static Listener listener;
  return listener;
}

bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// Every byte is below 0x80, so that the packet is valid text as well.
WsPacket Wellformed(uint32_t i) {
  WsPacket p;
  p.set_major_version(2);
  p.set_minor_version(3);
  p.set_device_id(1);
  p.set_module_id(9);
  p.set_cmd(100 + i);
  p.set_type(2);
  p.set_data(std::string("\x08\x02\x10\x01", 4));
  return p;
}

// What a reader of the stream may deliver: the complete data messages, in order, as
// far as the stream goes before a close frame. It is lenient where a strict reader
// must fail the connection (reserved bits, unknown opcodes, masked frames from the
// server, bad control frames), since a reader that stops there delivers a prefix of
// this and the check below accepts any prefix; it must never stop earlier than a
// correct reader would.
struct StreamModel {
  std::vector<std::string> messages;
  bool inMessage = false;
  std::string partial;

  void Parse(std::string_view b) {
    size_t p = 0;
    auto take = [&](size_t n, uint64_t& value) {
      if (b.size() - p < n) return false;
      value = 0;
      for (size_t k = 0; k < n; ++k) value = value << 8 | static_cast<uint8_t>(b[p++]);
      return true;
    };
    for (;;) {
      uint64_t b0 = 0, b1 = 0, len = 0, key = 0;
      if (!take(1, b0) || !take(1, b1)) return;
      len = b1 & 0x7F;
      if (len == 126 && !take(2, len)) return;
      if (len == 127 && !take(8, len)) return;
      bool masked = b1 & 0x80;
      if (masked && !take(4, key)) return;
      if (b.size() - p < len) return;  // a length that lies: the rest never comes
      std::string payload(b.substr(p, len));
      p += len;
      if (masked) {
        for (size_t k = 0; k < payload.size(); ++k) {
          payload[k] = static_cast<char>(payload[k] ^ static_cast<char>(key >> (8 * (3 - k % 4))));
        }
      }
      bool fin = b0 & 0x80;
      switch (b0 & 0x0F) {
        case 0x0:  // continuation
          if (!inMessage) break;
          partial += payload;
          if (fin) Complete();
          break;
        case 0x1:
        case 0x2:
          partial = std::move(payload);
          inMessage = true;
          if (fin) Complete();
          break;
        case 0x8:  // close: nothing after it is read
          return;
        default:  // ping, pong, unknown
          break;
      }
    }
  }

  void Complete() {
    messages.push_back(std::move(partial));
    partial.clear();
    inMessage = false;
  }
};

// The peer: accepts, shakes hands, writes the prefix and the raw bytes, shuts its
// sending side and reads until the client closes (so that closing sends no reset
// that could drop bytes the client has not read yet).
void Peer(uint8_t header, std::string_view raw, StreamModel& model) {
  Listener& l = TheListener();
  FUZZ_CHECK(WaitReadable(l.acceptor.native_handle(), 10000ms));
  beast::error_code ec;
  tcp::socket socket(l.ioc);
  l.acceptor.accept(socket, ec);
  FUZZ_CHECK(!ec);
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.accept(ec);
  FUZZ_CHECK(!ec);

  if (header & 0x04) ws.ping({}, ec);
  ws.text(header & 0x10);
  for (uint32_t i = 0; i < (header & 3u) && !ec; ++i) {
    std::string bytes = Wellformed(i).SerializeAsString();
    ws.write(net::buffer(bytes), ec);
    model.messages.push_back(bytes);
  }
  if ((header & 0x08) && !ec) {
    std::string bytes = Wellformed(7).SerializeAsString().substr(0, 5);
    ws.binary(true);
    ws.write_some(false, net::buffer(bytes), ec);
    model.inMessage = true;
    model.partial = bytes;
  }
  FUZZ_CHECK(!ec);
  model.Parse(raw);

  auto& s = ws.next_layer();
  net::write(s, net::buffer(raw.data(), raw.size()), ec);  // the client may have failed it
  s.shutdown(tcp::socket::shutdown_send, ec);
  char sink[4096];
  auto until = Clock::now() + 10s;
  while (Clock::now() < until && WaitReadable(s.native_handle(), 100ms)) {
    s.read_some(net::buffer(sink), ec);
    if (ec) break;
  }
  s.close(ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Listener& l = TheListener();
  std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);

  StreamModel model;
  std::thread peer(Peer, data[0], raw, std::ref(model));

  std::vector<transport::Packet> got;
  uint64_t dropped = 0;
  {
    transport::Client client("fuzz", 1);
    auto queue = client.SubscribeNotifications();
    auto connected = client.Connect(l.address);
    if (!connected) {
      std::fprintf(stderr, "fuzz_ws_reader: %s\n", connected.error().message().c_str());
      std::abort();
    }

    // The peer has closed its side: the reader must see the end.
    auto until = Clock::now() + 10s;
    while (client.IsConnected() && Clock::now() < until) std::this_thread::sleep_for(100us);
    FUZZ_CHECK(!client.IsConnected());

    auto start = Clock::now();
    auto reply = client.Send(0, 1, "", 1ms);
    FUZZ_CHECK(!reply.has_value());
    FUZZ_CHECK(Clock::now() - start < 5s);
    (void)client.Close();
    FUZZ_CHECK(!client.IsConnected());

    while (auto p = queue->TryPop()) got.push_back(*p);
    dropped = queue->dropped();
  }
  peer.join();

  // What was delivered is, in order, the first of the packets that the stream held.
  std::vector<std::string> expected;
  for (const std::string& m : model.messages) {
    WsPacket p;
    if (p.ParseFromString(m)) expected.push_back(p.SerializeAsString());
  }
  FUZZ_CHECK(got.size() + dropped <= expected.size());
  FUZZ_CHECK(dropped == 0 || got.size() == transport::SubscriberQueueCapacity);
  for (size_t i = 0; i < got.size(); ++i) {
    FUZZ_CHECK(got[i]->SerializeAsString() == expected[i]);
  }
  return 0;
}
