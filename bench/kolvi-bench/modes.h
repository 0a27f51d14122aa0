#pragma once
// The measurements of kolvi-bench, each against a load peer at a ws URL but the
// last two, which listen at the URL themselves (an in-process peer, LoopbackPeer).

#include <cstdint>
#include <string>

namespace bench {

// Counts a flood of command 15234 taken by one subscriber; prints
// "received=K dropped=D elapsed_s=T". Returns the exit status.
int Flood(const std::string& url, const std::string& clientID, uint64_t count);

// Times `count` sequential requests; prints "n=N p50_us=A p99_us=B total_s=T".
int Rtt(const std::string& url, const std::string& clientID, uint64_t count);

// Takes a steady stream of `count` notifications with one consumer until the end
// packet (15299) and prints "received=K lost=L cpu_us_per_packet=X elapsed_s=T",
// the CPU time being the whole process's from the connection on.
int Steady(const std::string& url, const std::string& clientID, uint64_t count);

// Holds a connection with a consumer waiting in Pop() for `seconds` while the peer
// sends nothing, and prints "wakeups=W seconds=S threads=T": the context switches
// of every thread but the main one over that window.
// With `live`, the client pings as a long-running program's does (every 5 s).
int Idle(const std::string& url, const std::string& clientID, uint64_t seconds, bool live);

// Times, `runs` times over, how long a reconnecting client with the default
// options takes to report the link lost (its Reconnecting event) from the last
// byte of a peer that then neither reads nor writes nor closes; prints
// "n=N median_s=A worst_s=B dead_link_s=D runs_s=X,Y,...".
int HalfOpen(const std::string& url, const std::string& clientID, uint64_t runs);

// Times, `runs` times over, a reconnecting client with the default options
// coming back to a peer that reset its connection and stopped listening, and
// listens again when the client's first try since the drop is refused: from then
// to the Connected event. Prints "n=N median_s=A worst_s=B step_s=S jitter=J
// handshake_ms=H runs_s=X,Y,...", S being the wait pending when the peer is back
// and H the median time from the peer's accept to the Connected event.
int Reconnect(const std::string& url, const std::string& clientID, uint64_t runs);

// N reconnecting clients on one runtime, client i dialling the URL's port + i,
// each fed by a steady load peer of its own; one consumer takes from them all.
// Over 10 s prints "clients=N threads=T packets=P cpu_us_per_packet=X rss_kib=R
// dropped=D gaps=G elapsed_s=E": the process's threads, CPU time per packet taken
// and resident memory.
int Fleet(const std::string& url, const std::string& clientID, uint64_t n);

// A reconnecting client with the default options, for SECONDS: prints a line
// "event EPOCH STATE attempt=A cause=C" at each link event and "packet EPOCH CMD
// [N]" at each packet taken (N: the number of a numbered notification), EPOCH
// being wall-clock seconds; then "summary packets=P numbered=K connects=C drops=D
// gaps=G lost=L backwards=B", L the numbers skipped within a connection and B
// those that came again or out of order.
int Arrivals(const std::string& url, const std::string& clientID, uint64_t seconds);

}  // namespace bench
