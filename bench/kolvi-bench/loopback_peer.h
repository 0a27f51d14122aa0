#pragma once
// A WebSocket peer inside the benchmark, for the modes that time how the client
// meets a peer that stalls or goes away. It answers each connection's handshake,
// writes it one notification and then neither reads nor writes a byte, pings
// included, without closing: a half-open link from that packet on. It can stop
// listening and reset what it holds, and listen again. Its times are taken on the
// steady clock, in the same process as the client's, so the two compare directly.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace bench {

class LoopbackPeer {
 public:
  using Clock = std::chrono::steady_clock;

  // `host` is a numeric address (IPv6 in brackets or not). Nothing listens yet.
  LoopbackPeer(const std::string& host, uint16_t port);
  // Resets every connection and stops the peer's thread.
  ~LoopbackPeer();

  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  // Listens and accepts every connection that comes; returns once it listens.
  std::expected<void, std::string> Listen();

  // Stops listening and resets every connection (no closing handshake): from its
  // return, a try to connect is refused until Listen.
  void Vanish();

  // When the peer finished writing the packet of its `n`th connection (1 is the
  // first of its life), waiting for it at most `timeout`; nothing if it did not.
  std::optional<Clock::time_point> WaitSent(uint64_t n, std::chrono::milliseconds timeout);

  // When the latest connection was accepted.
  Clock::time_point LastAccepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
