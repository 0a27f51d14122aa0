/*
 * Holds one subscriber's packets in a bounded queue and tells the consumer when it has read past a
 * gap in the stream. Packets enter through offer, which applies the queue's whenFull policy, and
 * leave through the pops or by eviction. The running totals accepted_ and removed_ turn a gap into
 * a position in the stream, which markGap records and gaps compares with what has left the queue.
 */
#include "kolvi/transport/subscription.h"

#include <algorithm>

#include "kolvi/common/bounded_queue.h"

namespace kolvi::transport {

struct Subscription::Queue : BoundedQueue<Packet> {
  Queue(size_t capacity, FullQueue whenFull) : BoundedQueue(capacity), whenFull(whenFull) {}
  const FullQueue whenFull;
};

Subscription::Subscription(size_t capacity, FullQueue whenFull)
    : queue_(std::make_unique<Queue>(capacity, whenFull)) {}

// Defined here because the unique_ptr needs the complete Queue to delete it.
Subscription::~Subscription() = default;

namespace {

// Counts a packet taken from the queue.
std::optional<Packet> counted(std::optional<Packet> p, std::atomic<uint64_t>& removed) {
  if (p) removed.fetch_add(1, std::memory_order_release);
  return p;
}

}  // namespace

std::optional<Packet> Subscription::Pop() { return counted(queue_->Pop(), removed_); }

std::optional<Packet> Subscription::PopFor(std::chrono::nanoseconds timeout) {
  return counted(queue_->PopFor(timeout), removed_);
}

std::optional<Packet> Subscription::TryPop() { return counted(queue_->TryPop(), removed_); }

void Subscription::Close() { queue_->Close(); }

bool Subscription::closed() const { return queue_->closed(); }

size_t Subscription::size() const { return queue_->size(); }

size_t Subscription::capacity() const { return queue_->capacity(); }

uint64_t Subscription::dropped() const { return queue_->dropped(); }

// A gap counts once everything accepted before it has left the queue: one marked after 5 accepted
// packets is not counted at removed 4, but is at 5.
uint64_t Subscription::gaps() const {
  uint64_t removed = removed_.load(std::memory_order_acquire);
  std::lock_guard lock(gapsMu_);
  return gapsReached_ +
         static_cast<uint64_t>(std::upper_bound(gapsAt_.begin(), gapsAt_.end(), removed) -
                               gapsAt_.begin());
}

bool Subscription::offer(Packet packet, const DropObserver& onDrop) {
  if (queue_->whenFull == FullQueue::DropNewest) {
    if (queue_->TryPush(packet)) {
      accepted_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    // A packet refused because the queue is closed is not reported as a drop.
    if (onDrop && !queue_->closed()) onDrop(packet);
    return false;
  }
  std::optional<Packet> evicted;
  bool put = queue_->PushEvicting(std::move(packet), evicted);
  if (put) accepted_.fetch_add(1, std::memory_order_relaxed);
  if (evicted) {
    // An evicted packet will never be popped, so it must count as removed here, or later gaps
    // would be reached too late or not at all.
    removed_.fetch_add(1, std::memory_order_release);
    if (onDrop) onDrop(*evicted);
  }
  return put;
}

void Subscription::markGap() {
  uint64_t removed = removed_.load(std::memory_order_acquire);
  std::lock_guard lock(gapsMu_);
  // The gaps already reached need no place of their own any more.
  auto reached = std::upper_bound(gapsAt_.begin(), gapsAt_.end(), removed);
  gapsReached_ += static_cast<uint64_t>(reached - gapsAt_.begin());
  gapsAt_.erase(gapsAt_.begin(), reached);
  // accepted_ never falls, so appending keeps gapsAt_ sorted, as upper_bound requires.
  gapsAt_.push_back(accepted_.load(std::memory_order_relaxed));
}

}  // namespace kolvi::transport
