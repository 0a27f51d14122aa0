#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "kolvi/transport/reconnecting_client.h"
#include "loopback_peer.h"
#include "modes.h"
#include "percentile.h"
#include "support/flood_frames.h"

namespace bench {

using namespace std::chrono_literals;
using kolvi::transport::LinkEvent;
using kolvi::transport::LinkState;
using kolvi::transport::ReconnectingClient;
using kolvi::transport::ReconnectOptions;
using Clock = std::chrono::steady_clock;

int Reconnect(const std::string& url, const std::string& clientID, uint64_t runs) {
  Target target;
  if (!ParseUrl(url, target)) {
    std::fprintf(stderr, "kolvi-bench: reconnect: %s is not a ws URL\n", url.c_str());
    return 2;
  }
  // The defaults, as a program gets them, but that each connection counts as held:
  // the runs follow each other within a second, and what is measured is the wait
  // after a link that held.
  const ReconnectOptions options = [] {
    ReconnectOptions o;
    o.heldAfter = 0ms;
    return o;
  }();
  // The peer comes back when the first try after the drop is refused: the wait
  // then pending is the second, twice the first.
  const auto step = std::min(options.initialBackoff * 2, options.maxBackoff);

  LoopbackPeer peer(target.host, target.port);
  if (auto listening = peer.Listen(); !listening) {
    std::fprintf(stderr, "kolvi-bench: reconnect: %s\n", listening.error().c_str());
    return 1;
  }
  std::mutex mu;
  std::condition_variable changed;
  uint64_t connects = 0;
  Clock::time_point backAt{}, connectedAt{};
  std::string failure;
  ReconnectingClient client(clientID, 1, url, options, [&](const LinkEvent& e) {
    if (e.state == LinkState::Reconnecting && e.attempt == 2) {
      // Told on the client's own thread before it starts to wait: the peer is back
      // from the wait's start on.
      auto listening = peer.Listen();
      std::lock_guard lock(mu);
      backAt = Clock::now();
      if (!listening) failure = listening.error();
    } else if (e.state == LinkState::Reconnecting && e.attempt > 2) {
      std::lock_guard lock(mu);
      failure = fmt::format("the try after the peer came back failed: {}",
                            e.cause ? e.cause->message() : "no cause");
    } else if (e.state == LinkState::Connected) {
      std::lock_guard lock(mu);
      connectedAt = Clock::now();
      ++connects;
    } else {
      return;
    }
    changed.notify_all();
  });
  // Whether the client has connected `n` times, or failed, within `timeout`.
  auto waitConnects = [&](uint64_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, timeout, [&] { return connects >= n || !failure.empty(); }) &&
           failure.empty();
  };
  client.Start();
  if (!waitConnects(1, 10s)) {
    std::fprintf(stderr, "kolvi-bench: reconnect: the client did not connect\n");
    return 1;
  }

  std::vector<double> seconds, handshakeMs;
  std::string each;
  for (uint64_t run = 1; run <= runs; ++run) {
    auto goneAt = Clock::now();
    peer.Vanish();
    // The drop's wait (0.5 s), the refused try, the pending step, the handshake.
    if (!waitConnects(run + 1, 10s)) {
      std::lock_guard lock(mu);
      std::fprintf(stderr, "kolvi-bench: reconnect: run %llu: %s\n",
                   static_cast<unsigned long long>(run),
                   failure.empty() ? "the client did not come back" : failure.c_str());
      return 1;
    }
    std::lock_guard lock(mu);
    if (backAt < goneAt) {
      std::fprintf(stderr, "kolvi-bench: reconnect: run %llu: no try was refused\n",
                   static_cast<unsigned long long>(run));
      return 1;
    }
    seconds.push_back(std::chrono::duration<double>(connectedAt - backAt).count());
    handshakeMs.push_back(
        std::chrono::duration<double, std::milli>(connectedAt - peer.LastAccepted()).count());
    each += fmt::format("{}{:.3f}", each.empty() ? "" : ",", seconds.back());
  }
  client.Close();

  double worst = *std::max_element(seconds.begin(), seconds.end());
  fmt::print(
      "n={} median_s={:.3f} worst_s={:.3f} step_s={:g} jitter={:g} handshake_ms={:.2f} "
      "runs_s={}\n",
      runs, Median(seconds), worst, std::chrono::duration<double>(step).count(), options.jitter,
      Median(handshakeMs), each);
  return 0;
}

}  // namespace bench
