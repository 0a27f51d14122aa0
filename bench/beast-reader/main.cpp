// kolvi-beast-reader URL: the WebSocket layer alone on a load peer's flood, the
// yardstick between kolvi-ceiling and `kolvi-bench flood`. Beast's stream over a
// plain socket, read synchronously on one thread, one message at a time into one
// buffer and a message that takes several reads gathered (as the device link
// reads), the command number read straight off the bytes: the frame parsing and per-message work
// that any Beast-based reader pays, and nothing else (no decode, no queue, no second thread).
// Prints received=K elapsed_s=T, the clock running from the end of the handshake to the end packet
// (15299).

#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>

#include "kolvi/common/asio.h"
#include "support/flood_frames.h"
#include "support/sync_stream.h"

namespace {

namespace net = kolvi::net;
namespace beast = kolvi::beast;
namespace websocket = kolvi::websocket;
using tcp = net::ip::tcp;

constexpr size_t kReadChunk = size_t{64} * 1024;

}  // namespace

int main(int argc, char** argv) {
  bench::Target t;
  if (argc != 2 || !bench::ParseUrl(argv[1], t)) {
    std::fputs("usage: kolvi-beast-reader ws://ADDRESS:PORT/PATH (a numeric address)\n", stderr);
    return 2;
  }
  net::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  beast::error_code ec = bench::DialSync(ws, t);
  if (ec) {
    std::fprintf(stderr, "kolvi-beast-reader: %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  ws.read_message_max(std::numeric_limits<std::uint64_t>::max());
  auto start = std::chrono::steady_clock::now();
  auto chunk = std::make_unique<unsigned char[]>(kReadChunk);
  std::string gathered;  // a message that took more than one read
  uint64_t received = 0;
  while (true) {
    size_t n = ws.read_some(net::buffer(chunk.get(), kReadChunk), ec);
    if (ec) {
      std::fprintf(stderr, "kolvi-beast-reader: read: %s\n", ec.message().c_str());
      return 1;
    }
    // A read ends where the bytes at hand end, often within a message.
    const unsigned char* message = chunk.get();
    if (!ws.is_message_done() || !gathered.empty()) {
      gathered.append(reinterpret_cast<const char*>(chunk.get()), n);
      if (!ws.is_message_done()) continue;
      message = reinterpret_cast<const unsigned char*>(gathered.data());
      n = gathered.size();
    }
    uint32_t cmd = bench::CmdOf(message, message + n);
    gathered.clear();
    if (cmd == bench::kFloodCmd) {
      ++received;
    } else if (cmd == bench::kEndCmd) {
      break;
    }
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("received=%llu elapsed_s=%.6f\n", static_cast<unsigned long long>(received), elapsed);
  return 0;
}
