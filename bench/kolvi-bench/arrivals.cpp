#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/reconnecting_client.h"
#include "modes.h"

namespace bench {

using namespace std::chrono_literals;
using kolvi::transport::LinkEvent;
using kolvi::transport::LinkState;
using kolvi::transport::Packet;
using kolvi::transport::ReconnectingClient;

namespace {

// The telescope-sim --faults numbered notifications.
constexpr uint32_t kNumbered = 19900;

// Wall-clock seconds, to set beside the times another process logs (a shaped
// network's outages and heals).
double Epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<int64_t> NumberOf(const Packet& p) {
  if (p->cmd() != kNumbered || p->type() != kolvi::transport::MsgNotification) return std::nullopt;
  ComResWithInt m;
  std::string_view data = kolvi::transport::PacketData(p);
  if (!m.ParseFromArray(data.data(), static_cast<int>(data.size())) || m.value() <= 0) {
    return std::nullopt;
  }
  return m.value();
}

}  // namespace

int Arrivals(const std::string& url, const std::string& clientID, uint64_t seconds) {
  // One line at a time from two threads (the link's events, the consumer).
  std::mutex out;
  uint64_t connects = 0, drops = 0;
  ReconnectingClient client(clientID, 1, url, {}, [&](const LinkEvent& e) {
    std::lock_guard lock(out);
    if (e.state == LinkState::Connected) ++connects;
    if (e.state == LinkState::Reconnecting && e.attempt == 1) ++drops;
    fmt::print("event {:.3f} {} attempt={} down={} since_heard_s={:.3f} cause={}\n", Epoch(),
               LinkStateName(e.state), e.attempt, kolvi::transport::DownCauseName(e.down),
               std::chrono::duration<double>(e.sinceHeard).count(),
               e.cause ? e.cause->message() : "-");
    std::fflush(stdout);
  });
  // Lossless, as the commands that keep packets subscribe: the backlog that TCP
  // delivers at once after a short outage (hundreds of packets) holds the reader
  // back instead of overflowing the queue.
  kolvi::transport::SubscribeOptions every;
  every.capacity = 256;
  every.whenFull = kolvi::transport::FullQueue::Wait;
  auto queue = client.Subscribe(every);
  client.Start();

  uint64_t packets = 0, numbered = 0, skipped = 0, backwards = 0, lastGaps = 0;
  std::optional<int64_t> last;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    auto p = queue->PopFor(100ms);
    if (!p) continue;
    ++packets;
    auto n = NumberOf(*p);
    std::lock_guard lock(out);
    if (n) {
      ++numbered;
      // Within one connection the numbers come one by one; across a drop the
      // simulator's counter went on without us.
      const uint64_t gaps = queue->gaps();
      if (last && *n <= *last) ++backwards;
      if (last && *n > *last + 1 && gaps == lastGaps) skipped += *n - *last - 1;
      last = n;
      lastGaps = gaps;
      fmt::print("packet {:.3f} {} {}\n", Epoch(), (*p)->cmd(), *n);
    } else {
      fmt::print("packet {:.3f} {}\n", Epoch(), (*p)->cmd());
    }
  }
  client.Close();
  std::lock_guard lock(out);
  fmt::print(
      "summary packets={} numbered={} connects={} drops={} gaps={} lost={} backwards={} "
      "dropped={}\n",
      packets, numbered, connects, drops, queue->gaps(), skipped, backwards, queue->dropped());
  return connects > 0 ? 0 : 1;
}

}  // namespace bench
