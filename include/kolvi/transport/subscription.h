#pragma once
// A subscriber's end of the packets that a connection offers it: up to 64 packets
// waiting, first in first out. The handle takes packets and tells how many were
// refused; nothing else. When the subscriber lets its last handle go, the
// connection stops offering to it, and the packets still waiting are released.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "kolvi/common/export.h"
#include "kolvi/transport/packet.h"

namespace kolvi::transport {

// How many packets a subscriber may fall behind before it loses any.
inline constexpr size_t SubscriberQueueCapacity = 64;

// Told of every packet that a subscriber's full queue refused, on the reader's
// thread and without any lock held; the queue's dropped() counts them all.
using DropObserver = std::function<void(const Packet&)>;

class Dispatcher;

class KOLVI_EXPORT Subscription {
 public:
  explicit Subscription(size_t capacity = SubscriberQueueCapacity);
  ~Subscription();

  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next packet, waiting as long as it takes: the queue is never closed, so
  // this waits on after the connection has ended.
  Packet Pop();
  // The next packet, waiting at most `timeout`.
  std::optional<Packet> PopFor(std::chrono::nanoseconds timeout);
  // The next packet if one is waiting.
  std::optional<Packet> TryPop();

  size_t size() const;
  size_t capacity() const;
  // How many packets were refused because the queue was full.
  uint64_t dropped() const;

 private:
  friend class Dispatcher;
  bool offer(Packet packet);

  struct Queue;
  std::unique_ptr<Queue> queue_;
};

// The handle a subscriber holds; copies share the one queue.
using SubscriberQueue = std::shared_ptr<Subscription>;

}  // namespace kolvi::transport
