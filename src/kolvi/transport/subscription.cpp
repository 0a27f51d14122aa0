#include "kolvi/transport/subscription.h"

#include "kolvi/common/bounded_queue.h"

namespace kolvi::transport {

struct Subscription::Queue : BoundedQueue<Packet> {
  using BoundedQueue::BoundedQueue;
};

Subscription::Subscription(size_t capacity) : queue_(std::make_unique<Queue>(capacity)) {}

Subscription::~Subscription() = default;

Packet Subscription::Pop() { return queue_->Pop(); }

std::optional<Packet> Subscription::PopFor(std::chrono::nanoseconds timeout) {
  return queue_->PopFor(timeout);
}

std::optional<Packet> Subscription::TryPop() { return queue_->TryPop(); }

size_t Subscription::size() const { return queue_->size(); }

size_t Subscription::capacity() const { return queue_->capacity(); }

uint64_t Subscription::dropped() const { return queue_->dropped(); }

bool Subscription::offer(Packet packet) { return queue_->TryPush(std::move(packet)); }

}  // namespace kolvi::transport
