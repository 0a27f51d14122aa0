/*
 * Sends the same request over one client connection, each after the previous reply, and prints the
 * median and 99th percentile in microseconds and the total in seconds. A second thread drains the
 * subscription from before the connection until the last reply. The first failed request ends the
 * run with status 1 and no figures.
 */
#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/client.h"
#include "modes.h"
#include "percentile.h"

namespace bench {

using namespace std::chrono_literals;
using kolvi::transport::Client;

int Rtt(const std::string& url, const std::string& clientID, uint64_t count) {
  Client client(clientID, 1);
  // A subscriber takes every packet as a real consumer would.
  auto queue = client.SubscribeNotifications();
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    while (!stop.load()) (void)queue->PopFor(20ms);
  });
  // Each return after the thread starts must call this first, because destroying a joinable
  // std::thread terminates the program. The join may wait out a PopFor in progress, about 20 ms.
  auto stopConsumer = [&] {
    stop = true;
    consumer.join();
  };

  if (auto connected = client.ConnectURL(url); !connected) {
    stopConsumer();
    std::fprintf(stderr, "kolvi-bench: %s\n", connected.error().message().c_str());
    return 1;
  }
  const std::string data("\x10\x01", 2);
  std::vector<double> micros;
  micros.reserve(count);
  auto begin = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < count; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto reply = client.Send(2, 12000, data, 10s);
    auto t1 = std::chrono::steady_clock::now();
    if (!reply) {
      stopConsumer();
      std::fprintf(stderr, "kolvi-bench: rtt: request %llu: %s\n",
                   static_cast<unsigned long long>(i) + 1, reply.error().message().c_str());
      return 1;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // Read before the join, so that its wait is not counted.
  double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  stopConsumer();
  (void)client.Close();

  double p50 = NearestRank(micros, 50);
  double p99 = NearestRank(micros, 99);
  fmt::print("n={} p50_us={:.1f} p99_us={:.1f} total_s={:.6f}\n", count, p50, p99, total);
  return 0;
}

}  // namespace bench
