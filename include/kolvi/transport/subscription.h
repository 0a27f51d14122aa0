#pragma once
// A subscriber's end of the packets that a connection offers it: a first-in
// first-out queue of the capacity it chose, filled with the packets that pass its
// filter. What a full queue does is the subscriber's choice (FullQueue): drop a
// packet, or hold the connection's reader until there is room. When the
// subscriber lets its last handle go, the connection stops offering to it, and
// the packets still waiting are released.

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
// the queue's dropped() counts them all. Never told with Wait, which drops nothing.
using DropObserver = std::function<void(const Packet&)>;

// What a full queue does with one more packet.
enum class FullQueue {
  DropNewest,  // refuses it: the subscriber sees what came first
  DropOldest,  // lets the oldest waiting packet go for it: the latest state is kept
  Wait,        // keeps it back and stops reading until there is room: nothing is lost
};

// Wait. The packet that finds the queue full is held (that one packet, no more),
// and the connection reads nothing further from the network: the telescope is
// held back by TCP instead, so nothing is lost and nothing is buffered without
// bound. The io thread is never blocked meanwhile; the reader simply does not
// start its next read. It goes on once the consumer has taken the queue down to
// half its capacity (so it wakes once per half a queue, not once per packet), or
// closes the queue, or lets its last handle go; the held packet is then offered
// first, to each subscriber that has not had it yet, in the usual order.
//
// While the reader waits, everything this connection receives waits with it: the
// other subscribers' packets (those after the full queue in the order of
// subscription get the held packet only then), the replies to requests (a Send's
// time-out goes on counting) and the peer's pings. Requests are still written.
// So a program must not:
// - drain a Wait queue from the thread that waits for a reply (Send), nor wait
//   for a reply before taking from a Wait queue that may be full: the reply is
//   behind the packets that thread would take;
// - wait on a Wait queue (Pop, PopFor) in a callback on the connection's io
//   thread (DropObserver, SendAsync's): nothing more arrives while it waits.
// The wait is not silence from the telescope: the dead-link time
// (ClientOptions::deadLinkTimeout) and the pings stop while the reader waits and
// start again, counted from then, when it goes on. A peer that went away
// meanwhile is noticed once the reader goes on. A connection that ends while its
// reader waits lets the held packet go with it, like the bytes not yet read: it
// is part of the gap that gaps() counts, not a drop.
//
// Cost: nothing for the DropNewest and DropOldest queues; for a Wait queue, a
// memory fence per packet taken, and while the consumer is behind, one wake of the
// io thread per half a queue taken.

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
  // Also offered, in their place among the others, the messages that do not
  // decode as packets (which no one else is offered): each comes as an empty
  // packet whose PacketFrame (packet.h) holds the message, decoded false. Only
  // with an empty `cmds`: a message that does not decode has no command number.
  bool undecodable = false;
};

class Dispatcher;

class KOLVI_EXPORT Subscription {
 public:
  explicit Subscription(size_t capacity = SubscriberQueueCapacity,
                        FullQueue whenFull = FullQueue::DropNewest);
  // A reader that waits for this queue (Wait) goes on.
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
  // closes every queue when it is closed itself. A reader that waits for this
  // queue (Wait) goes on at once.
  void Close();
  bool closed() const;

  size_t size() const;
  size_t capacity() const;
  // How many packets were refused, or pushed out, because the queue was full
  // (never any with Wait).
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
  // Told, from whatever thread makes room in a full Wait queue, that the reader
  // may go on.
  using Resume = std::shared_ptr<const std::function<void()>>;
  enum class Offered {
    Taken,
    Refused,  // dropped, or the queue is closed
    Full,     // Wait: not taken; `resume` is called once there is room
  };
  Offered offer(Packet packet, const DropObserver& onDrop, const Resume& resume);
  Offered offerOrWait(Packet& packet, const Resume& resume);
  std::optional<Packet> taken(std::optional<Packet> p);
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
