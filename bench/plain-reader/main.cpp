// kolvi-plain-reader URL N: the yardstick of `kolvi-bench steady`, a reader as
// anyone would write it without the device link. A blocking thread reads one
// message at a time with Beast's synchronous websocket read into a flat_buffer,
// decodes it with the generated WsPacket::ParseFromArray into a new shared packet
// and hands it to one consumer thread through a mutex, a condition variable and a
// deque; the consumer checks each packet's command. That is the link's work per
// packet (decode once, share, hand over, take) with nothing clever in it.
// Prints received=K lost=L cpu_us_per_packet=X elapsed_s=T like the library's
// steady mode: the whole process's CPU time from the end of the handshake to the
// end packet (15299), per packet received, and lost = N - K.

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "kolvi/common/asio.h"
#include "kolvi/proto/kolvi.pb.h"
#include "support/flood_frames.h"
#include "support/process_cpu.h"
#include "support/sync_stream.h"

namespace {

namespace net = kolvi::net;
namespace beast = kolvi::beast;
namespace websocket = kolvi::websocket;
using tcp = net::ip::tcp;
using Packet = std::shared_ptr<const WsPacket>;

int run(int argc, char** argv) {
  bench::Target t;
  uint64_t count = 0;
  std::string_view countText = argc == 3 ? argv[2] : "";
  auto [ptr, err] = std::from_chars(countText.data(), countText.data() + countText.size(), count);
  if (argc != 3 || !bench::ParseUrl(argv[1], t) || err != std::errc() ||
      ptr != countText.data() + countText.size()) {
    std::fputs("usage: kolvi-plain-reader ws://ADDRESS:PORT/PATH N (a numeric address)\n", stderr);
    return 2;
  }
  net::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  beast::error_code ec = bench::DialSync(ws, t);
  if (ec) {
    std::fprintf(stderr, "kolvi-plain-reader: %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  auto cpuStart = bench::ProcessCpuTime();
  auto start = std::chrono::steady_clock::now();

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Packet> queue;  // a null packet: the reader gave up
  uint64_t received = 0;
  bool ended = false;
  std::chrono::microseconds cpuEnd{};
  std::chrono::steady_clock::time_point end;
  std::thread consumer([&] {
    while (true) {
      Packet p;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !queue.empty(); });
        p = std::move(queue.front());
        queue.pop_front();
      }
      if (!p) return;
      if (p->cmd() == bench::kFloodCmd) {
        ++received;
      } else if (p->cmd() == bench::kEndCmd) {
        cpuEnd = bench::ProcessCpuTime();
        end = std::chrono::steady_clock::now();
        ended = true;
        return;
      }
    }
  });
  auto hand = [&](Packet p) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(p));
    }
    cv.notify_one();
  };

  beast::flat_buffer buffer;
  while (true) {
    ws.read(buffer, ec);
    if (ec) {
      std::fprintf(stderr, "kolvi-plain-reader: read: %s\n", ec.message().c_str());
      hand(nullptr);
      break;
    }
    auto packet = std::make_shared<WsPacket>();
    auto data = buffer.cdata();
    bool ok = packet->ParseFromArray(data.data(), static_cast<int>(data.size()));
    buffer.consume(buffer.size());
    if (!ok) continue;
    // The reader stops after the end packet: nothing more is measured.
    bool last = packet->cmd() == bench::kEndCmd;
    hand(std::move(packet));
    if (last) break;
  }
  consumer.join();
  if (!ended) return 1;
  bench::PrintSteady(count, received, cpuEnd - cpuStart,
                     std::chrono::duration<double>(end - start).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Asio and std::thread report what they cannot return (a thread or a descriptor
  // not to be had) by throwing; say what it was instead of aborting.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kolvi-plain-reader: %s\n", e.what());
    return 1;
  }
}
