/*
 * Counts a flood of notifications through one client: a consumer thread empties the subscription's
 * queue while the main thread sends the end request and waits for its answer. Subscription and
 * consumer are in place before the connection opens, so early packets have a taker. Packets taken
 * and dropped must together equal the expected count.
 */
#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/client.h"
#include "modes.h"

namespace bench {

using namespace std::chrono_literals;
using kolvi::transport::Client;
using kolvi::transport::Packet;

namespace {

constexpr uint32_t kFloodCmd = 15234;
constexpr uint32_t kEndCmd = 15299;

}  // namespace

int Flood(const std::string& url, const std::string& clientID, uint64_t count) {
  Client client(clientID, 1);
  std::atomic<uint64_t> dropped{0};
  auto queue = client.SubscribeNotifications([&dropped](const Packet& p) {
    if (p->cmd() == kFloodCmd) dropped.fetch_add(1, std::memory_order_relaxed);
  });

  // The consumer counts until it is told to stop and finds the queue empty.
  std::atomic<bool> draining{false};
  // Needs no atomic: only the consumer writes it, and it is read after join().
  uint64_t received = 0;
  std::thread consumer([&] {
    while (true) {
      auto p = queue->PopFor(20ms);
      if (!p) {
        if (draining.load()) return;
        continue;
      }
      if ((*p)->cmd() == kFloodCmd) ++received;
    }
  });
  // Each return below needs this first, since destroying a joinable thread terminates the process.
  auto stopConsumer = [&] {
    draining = true;
    consumer.join();
  };

  if (auto connected = client.ConnectURL(url); !connected) {
    stopConsumer();
    std::fprintf(stderr, "kolvi-bench: %s\n", connected.error().message().c_str());
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  // Waiters never drop: the answer comes after every flood packet.
  auto end = client.Send(9, kEndCmd, "", 300s);
  if (!end) {
    stopConsumer();
    std::fprintf(stderr, "kolvi-bench: flood: %s\n", end.error().message().c_str());
    return 1;
  }
  stopConsumer();
  // Taken after the join, so the time includes draining the backlog.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)client.Close();

  uint64_t lost = dropped.load();
  fmt::print("received={} dropped={} elapsed_s={:.6f}\n", received, lost, elapsed);
  // With count 1000, 990 taken and 10 dropped pass; 990 and 9 return 1.
  if (received + lost != count) {
    std::fprintf(stderr, "kolvi-bench: the peer sent %llu packets, %llu are accounted for\n",
                 static_cast<unsigned long long>(count),
                 static_cast<unsigned long long>(received) + lost);
    return 1;
  }
  return 0;
}

}  // namespace bench
