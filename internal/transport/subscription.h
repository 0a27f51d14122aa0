#pragma once
// A subscriber's end of the packets that a connection offers it: up to 64 packets
// waiting, first in first out. The handle takes packets and tells how many were
// refused; nothing else. When the subscriber lets its last handle go, the
// connection stops offering to it, and the packets still waiting are released.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/bounded_queue.h"
#include "transport/packet.h"

namespace kolvi::transport {

// How many packets a subscriber may fall behind before it loses any.
inline constexpr size_t SubscriberQueueCapacity = 64;

class Dispatcher;

class Subscription {
 public:
  explicit Subscription(size_t capacity = SubscriberQueueCapacity) : queue_(capacity) {}

  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next packet, waiting as long as it takes: the queue is never closed, so
  // this waits on after the connection has ended.
  Packet Pop() { return queue_.Pop(); }
  // The next packet, waiting at most `timeout`.
  template <typename Rep, typename Period>
  std::optional<Packet> PopFor(std::chrono::duration<Rep, Period> timeout) {
    return queue_.PopFor(timeout);
  }
  // The next packet if one is waiting.
  std::optional<Packet> TryPop() { return queue_.TryPop(); }

  size_t size() const { return queue_.size(); }
  size_t capacity() const { return queue_.capacity(); }
  // How many packets were refused because the queue was full.
  uint64_t dropped() const { return queue_.dropped(); }

 private:
  friend class Dispatcher;
  bool offer(Packet packet) { return queue_.TryPush(std::move(packet)); }

  BoundedQueue<Packet> queue_;
};

// The handle a subscriber holds; copies share the one queue.
using SubscriberQueue = std::shared_ptr<Subscription>;

}  // namespace kolvi::transport
