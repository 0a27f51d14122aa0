// kolvi-bench: measures the device link as a user of its public API gets it.
//
//   kolvi-bench flood URL N   count a flood of N notifications from a load peer
//   kolvi-bench rtt URL N     time N sequential requests to an echoing peer
//   kolvi-bench steady URL N  CPU time per packet of a steady stream of N
//   kolvi-bench idle URL S    wake-ups of the link's threads over S idle seconds
//   kolvi-bench idle-live URL S  the same with liveness on (a ping every 5 s)
//   kolvi-bench half-open URL R  time to notice a peer gone half-open, R times
//   kolvi-bench reconnect URL R  time to connect again once the peer is back, R times
//   kolvi-bench fleet URL N   N reconnecting clients on one runtime, URL's port + i each
//   kolvi-bench arrivals URL S  each packet's and link event's wall-clock time over S seconds
//
// URL is a ws URL such as ws://127.0.0.1:9900/?client_id=perf; the packets carry
// the query's client_id. The load peer is `telescope-sim --load`; half-open and
// reconnect listen at the URL themselves.

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "modes.h"

namespace {

constexpr const char* kUsage =
    "usage: kolvi-bench flood URL N\n"
    "       kolvi-bench rtt URL N\n"
    "       kolvi-bench steady URL N\n"
    "       kolvi-bench idle URL SECONDS\n"
    "       kolvi-bench idle-live URL SECONDS\n"
    "       kolvi-bench half-open URL RUNS\n"
    "       kolvi-bench reconnect URL RUNS\n"
    "       kolvi-bench fleet URL N\n"
    "       kolvi-bench arrivals URL SECONDS\n"
    "\n"
    "flood:  subscribes, connects to URL, asks for command 15299 and counts the packets of\n"
    "        command 15234 that a consumer takes until that answer; prints\n"
    "        received=K dropped=D elapsed_s=T\n"
    "rtt:    makes N sequential requests (module 2, command 12000) and prints\n"
    "        n=N p50_us=A p99_us=B total_s=T (nearest-rank percentiles)\n"
    "steady: subscribes, connects to a peer sending N packets of command 15234 at a steady\n"
    "        rate (telescope-sim --load --rate HZ); one consumer takes them until the\n"
    "        packet of command 15299; prints received=K lost=L cpu_us_per_packet=X\n"
    "        elapsed_s=T, X being the process's CPU time from the connection on per packet\n"
    "idle:   connects to a peer that sends nothing more (telescope-sim --load --count 0),\n"
    "        a consumer waiting in Pop(), and counts the context switches of every thread\n"
    "        but the main one over SECONDS; prints wakeups=W seconds=S threads=T\n"
    "idle-live: idle with the liveness of a long-running program (a ping after 5 s of\n"
    "        silence, dead after 15 s)\n"
    "half-open: listens at URL itself; a reconnecting client (default options) connects, the\n"
    "        peer sends one packet and then neither reads, writes nor closes; prints\n"
    "        n=R median_s=A worst_s=B dead_link_s=D runs_s=...: the time from that packet\n"
    "        to the client's Reconnecting event, R times over\n"
    "reconnect: listens at URL itself; a reconnecting client (default options) connects,\n"
    "        the peer resets the connection and stops listening, and listens again when\n"
    "        the client's first try is refused; prints n=R median_s=A worst_s=B step_s=S\n"
    "        jitter=J handshake_ms=H runs_s=...: the time from listening again to the\n"
    "        Connected event, S being the back-off step then pending, R times over\n"
    "fleet:  N reconnecting clients on one runtime, client i dialling URL's port + i (each a\n"
    "        load peer of its own: telescope-sim --load --rate 20 --port P+i); one consumer\n"
    "        takes from every queue every 50 ms; over 10 s prints clients=N threads=T\n"
    "        packets=P cpu_us_per_packet=X rss_kib=R dropped=D gaps=G elapsed_s=E\n"
    "arrivals: a reconnecting client (default options) for SECONDS against any peer (one\n"
    "        that stays up: telescope-sim --faults with harmless faults, or --load); prints\n"
    "        \"event EPOCH STATE attempt=A cause=C\" at each link event and \"packet EPOCH CMD\n"
    "        [N]\" at each packet (N: a numbered notification's number), EPOCH in wall-clock\n"
    "        seconds, to set beside the times a shaped network logs; then \"summary\n"
    "        packets=P numbered=K connects=C drops=D gaps=G lost=L backwards=B\", L the\n"
    "        numbers skipped within a connection, B those that came again or out of order\n"
    "\n"
    "URL: ws://HOST:PORT/?client_id=ID (a load peer: telescope-sim --load; for half-open\n"
    "     and reconnect, a numeric loopback address to listen on).\n";

// The value of client_id in the URL's query, or empty.
std::string ClientID(std::string_view url) {
  size_t query = url.find('?');
  if (query == std::string_view::npos) return {};
  std::string_view rest = url.substr(query + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (pair.starts_with("client_id=")) return std::string(pair.substr(10));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 4) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string_view mode = argv[1];
  std::string url = argv[2];
  std::string_view countText = argv[3];
  uint64_t count = 0;
  auto [ptr, ec] = std::from_chars(countText.data(), countText.data() + countText.size(), count);
  if (ec != std::errc() || ptr != countText.data() + countText.size()) {
    std::fprintf(stderr, "kolvi-bench: N must be a whole number, not %s\n", argv[3]);
    return 2;
  }
  if (mode == "flood") return bench::Flood(url, ClientID(url), count);
  if (mode == "steady") return bench::Steady(url, ClientID(url), count);
  if (mode == "idle" || mode == "idle-live") {
    if (count == 0) {
      std::fputs("kolvi-bench: idle needs SECONDS of at least 1\n", stderr);
      return 2;
    }
    return bench::Idle(url, ClientID(url), count, mode == "idle-live");
  }
  if (mode == "half-open" || mode == "reconnect") {
    if (count == 0) {
      std::fprintf(stderr, "kolvi-bench: %s needs RUNS of at least 1\n", argv[1]);
      return 2;
    }
    return mode == "half-open" ? bench::HalfOpen(url, ClientID(url), count)
                               : bench::Reconnect(url, ClientID(url), count);
  }
  if (mode == "fleet") {
    if (count == 0) {
      std::fputs("kolvi-bench: fleet needs N of at least 1\n", stderr);
      return 2;
    }
    return bench::Fleet(url, ClientID(url), count);
  }
  if (mode == "arrivals") {
    if (count == 0) {
      std::fputs("kolvi-bench: arrivals needs SECONDS of at least 1\n", stderr);
      return 2;
    }
    return bench::Arrivals(url, ClientID(url), count);
  }
  if (mode == "rtt") {
    if (count == 0) {
      std::fputs("kolvi-bench: rtt needs N of at least 1\n", stderr);
      return 2;
    }
    return bench::Rtt(url, ClientID(url), count);
  }
  std::fprintf(stderr, "kolvi-bench: unknown mode %s\n\n%s", argv[1], kUsage);
  return 2;
}
