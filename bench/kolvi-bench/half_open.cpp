#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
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

namespace {

// The client's first report that the link is lost.
struct Lost {
  Clock::time_point at;
  std::optional<kolvi::Error> cause;
};

}  // namespace

int HalfOpen(const std::string& url, const std::string& clientID, uint64_t runs) {
  Target target;
  if (!ParseUrl(url, target)) {
    std::fprintf(stderr, "kolvi-bench: half-open: %s is not a ws URL\n", url.c_str());
    return 2;
  }
  // The defaults: a long-running program's liveness, a ping after 5 s of silence
  // and the link dead after 15 s with nothing heard.
  const ReconnectOptions options;
  const auto dead = options.client.deadLinkTimeout;
  std::vector<double> seconds;
  std::string each;
  for (uint64_t run = 1; run <= runs; ++run) {
    // A peer and a client of its own for each run, so that no run meets another's
    // connection.
    LoopbackPeer peer(target.host, target.port);
    if (auto listening = peer.Listen(); !listening) {
      std::fprintf(stderr, "kolvi-bench: half-open: %s\n", listening.error().c_str());
      return 1;
    }
    std::promise<Lost> lost;
    std::once_flag told;
    ReconnectingClient client(clientID, 1, url, options, [&](const LinkEvent& e) {
      if (e.state != LinkState::Reconnecting) return;
      std::call_once(told, [&] { lost.set_value({Clock::now(), e.cause}); });
    });
    auto lostFuture = lost.get_future();
    client.Start();
    // The silence starts when the peer's one packet is out.
    auto sent = peer.WaitSent(1, 10s);
    if (!sent) {
      std::fprintf(stderr, "kolvi-bench: half-open: run %llu: the client did not connect\n",
                   static_cast<unsigned long long>(run));
      return 1;
    }
    if (lostFuture.wait_for(dead + 30s) != std::future_status::ready) {
      std::fprintf(stderr, "kolvi-bench: half-open: run %llu: the client never noticed\n",
                   static_cast<unsigned long long>(run));
      return 1;
    }
    Lost l = lostFuture.get();
    client.Close();
    if (!l.cause || l.cause->kind() != kolvi::ErrorKind::Timeout) {
      std::fprintf(stderr, "kolvi-bench: half-open: run %llu: the link ended otherwise: %s\n",
                   static_cast<unsigned long long>(run),
                   l.cause ? l.cause->message().c_str() : "no cause");
      return 1;
    }
    seconds.push_back(std::chrono::duration<double>(l.at - *sent).count());
    each += fmt::format("{}{:.3f}", each.empty() ? "" : ",", seconds.back());
  }
  double worst = *std::max_element(seconds.begin(), seconds.end());
  fmt::print("n={} median_s={:.3f} worst_s={:.3f} dead_link_s={:g} runs_s={}\n", runs,
             Median(seconds), worst, std::chrono::duration<double>(dead).count(), each);
  return 0;
}

}  // namespace bench
