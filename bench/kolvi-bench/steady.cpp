#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/client.h"
#include "modes.h"
#include "support/flood_frames.h"
#include "support/process_cpu.h"

namespace bench {

using namespace std::chrono_literals;
using kolvi::transport::Client;

namespace {

// No packet for this long means the stream broke off or its end packet was
// refused by a full queue; even a 1 Hz stream is well inside it.
constexpr auto kStall = 30s;

}  // namespace

int Steady(const std::string& url, const std::string& clientID, uint64_t count) {
  Client client(clientID, 1);
  auto queue = client.SubscribeNotifications();
  if (auto connected = client.ConnectURL(url); !connected) {
    std::fprintf(stderr, "kolvi-bench: %s\n", connected.error().message().c_str());
    return 1;
  }
  auto cpuStart = ProcessCpuTime();
  auto start = std::chrono::steady_clock::now();

  // The consumer takes packets as they come until the peer's end packet, which
  // follows the stream; the figures are read the moment it arrives.
  uint64_t received = 0;
  bool ended = false;
  std::chrono::microseconds cpuEnd{};
  std::chrono::steady_clock::time_point end;
  std::thread consumer([&] {
    while (true) {
      auto p = queue->PopFor(kStall);
      if (!p) return;
      uint32_t cmd = (*p)->cmd();
      if (cmd == kFloodCmd) {
        ++received;
      } else if (cmd == kEndCmd) {
        cpuEnd = ProcessCpuTime();
        end = std::chrono::steady_clock::now();
        ended = true;
        return;
      }
    }
  });
  consumer.join();
  (void)client.Close();
  if (!ended) {
    std::fprintf(stderr, "kolvi-bench: steady: no packet for %llds after %llu of %llu\n",
                 static_cast<long long>(kStall.count()), static_cast<unsigned long long>(received),
                 static_cast<unsigned long long>(count));
    return 1;
  }
  PrintSteady(count, received, cpuEnd - cpuStart,
              std::chrono::duration<double>(end - start).count());
  return 0;
}

}  // namespace bench
