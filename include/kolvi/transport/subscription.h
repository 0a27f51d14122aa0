#pragma once
// A subscriber's end of the packets that a connection offers it: a first-in
// first-out queue of the capacity it chose, filled with the packets that pass its
// filter. When the subscriber lets its last handle go, the connection stops
// offering to it, and the packets still waiting are released.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kolvi/common/export.h"
#include "kolvi/transport/packet.h"

namespace kolvi::transport {

// How many packets a subscriber may fall behind before it loses any, unless it
// chooses otherwise.
inline constexpr size_t SubscriberQueueCapacity = 64;

// Told of every packet that a subscriber's full queue refused (or, with
// DropOldest, pushed out), on the connection's thread and without any lock held;
// the queue's dropped() counts them all.
using DropObserver = std::function<void(const Packet&)>;

// What a full queue does with one more packet.
enum class FullQueue {
  DropNewest,  // refuses it: the subscriber sees what came first
  DropOldest,  // lets the oldest waiting packet go for it: the latest state is kept
};

// The command numbers from `first` to `last`, both included.
struct CmdRange {
  uint32_t first;
  uint32_t last;
};

struct SubscribeOptions {
  // Only packets whose command number lies in one of the ranges are offered (and
  // counted as dropped when they do not fit); empty takes every packet.
  std::vector<CmdRange> cmds;
  size_t capacity = SubscriberQueueCapacity;
  FullQueue whenFull = FullQueue::DropNewest;
  DropObserver onDrop;
};

class Dispatcher;

class KOLVI_EXPORT Subscription {
 public:
  explicit Subscription(size_t capacity = SubscriberQueueCapacity,
                        FullQueue whenFull = FullQueue::DropNewest);
  ~Subscription();

  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next packet, waiting as long as it takes; nothing once the queue is closed
  // and empty.
  std::optional<Packet> Pop();
  // The next packet, waiting at most `timeout` (any length: nanoseconds::max() is
  // forever); nothing on a time-out, or once the queue is closed and empty.
  std::optional<Packet> PopFor(std::chrono::nanoseconds timeout);
  // The next packet if one is waiting.
  std::optional<Packet> TryPop();

  // Stops the offers: the packets waiting can still be taken, and a Pop that
  // waits, now or later, on an empty queue returns nothing at once. The client
  // closes every queue when it is closed itself.
  void Close();
  bool closed() const;

  size_t size() const;
  size_t capacity() const;
  // How many packets were refused, or pushed out, because the queue was full.
  uint64_t dropped() const;
  // How many times the connection that feeds the queue was lost (ended other than
  // by Close), counted where it happened in the queue's order: a gap is counted once
  // every packet received before it has been taken. So a consumer that keeps up
  // (its queue empty when the link drops) sees gaps() grow with the first packet
  // after the gap; one that lags sees it grow with the last packet before it. Read
  // while a packet is waiting (size() > 0), gaps() counts exactly the gaps before
  // that packet.
  uint64_t gaps() const;

 private:
  friend class Dispatcher;
  bool offer(Packet packet, const DropObserver& onDrop);
  void markGap();

  struct Queue;
  std::unique_ptr<Queue> queue_;
  std::atomic<uint64_t> accepted_{0};  // packets put in, ever
  std::atomic<uint64_t> removed_{0};   // packets taken or pushed out, ever
  mutable std::mutex gapsMu_;
  std::vector<uint64_t> gapsAt_;  // accepted_ at each gap not yet reached, in order
  uint64_t gapsReached_ = 0;      // the gaps let go of gapsAt_
};

// The handle a subscriber holds; copies share the one queue.
using SubscriberQueue = std::shared_ptr<Subscription>;

}  // namespace kolvi::transport
