#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kolvi/transport/client.h"
#include "modes.h"
#include "support/flood_frames.h"
#include "thread_switches.h"

namespace bench {

using namespace std::chrono_literals;
using kolvi::transport::Client;

namespace {

// Time for the connection to fall quiet before the window opens: the load peer's
// one packet taken and whatever the link does right after it over.
constexpr auto kSettle = 500ms;

}  // namespace

int Idle(const std::string& url, const std::string& clientID, uint64_t seconds, bool live) {
  Client client(clientID, 1,
                live ? kolvi::transport::LongRunningOptions() : kolvi::transport::ClientOptions{});
  auto queue = client.SubscribeNotifications();
  if (auto connected = client.ConnectURL(url); !connected) {
    std::fprintf(stderr, "kolvi-bench: %s\n", connected.error().message().c_str());
    return 1;
  }
  // The consumer waits in Pop() as a real one does between packets; it stops on
  // the first packet after the window.
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    while (true) {
      (void)queue->Pop();
      if (stop.load()) return;
    }
  });

  std::this_thread::sleep_for(kSettle);
  auto before = OtherThreadSwitches();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto after = OtherThreadSwitches();

  // A thread that started within the window counts from zero.
  uint64_t wakeups = 0;
  for (const auto& [tid, n] : after) {
    auto it = before.find(tid);
    wakeups += n - (it == before.end() ? 0 : it->second);
  }

  // The load peer echoes the request; the consumer is offered the echo and ends.
  stop = true;
  auto echoed = client.Send(9, kEndCmd, "", 10s);
  if (!echoed) {
    std::fprintf(stderr, "kolvi-bench: idle: %s\n", echoed.error().message().c_str());
    consumer.detach();
    std::fflush(stdout);
    std::_Exit(1);  // the consumer still waits on the queue; nothing may be torn down under it
  }
  consumer.join();
  (void)client.Close();
  std::printf("wakeups=%llu seconds=%llu threads=%zu\n", static_cast<unsigned long long>(wakeups),
              static_cast<unsigned long long>(seconds), after.size());
  return 0;
}

}  // namespace bench
