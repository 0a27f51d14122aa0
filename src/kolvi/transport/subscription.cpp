#include "kolvi/transport/subscription.h"

#include <algorithm>

#include "kolvi/common/bounded_queue.h"

namespace kolvi::transport {

struct Subscription::Queue : BoundedQueue<Packet> {
  Queue(size_t capacity, FullQueue whenFull) : BoundedQueue(capacity), whenFull(whenFull) {}
  const FullQueue whenFull;

  // Wait: the reader that found the queue full, to be told once there is room.
  // Armed by the reader, fired by whoever makes room (or closes, or lets go).
  std::mutex resumeMu;
  Resume resume;                   // guarded by resumeMu
  std::atomic<bool> armed{false};  // resume is set; looked at without the lock

  void arm(const Resume& r) {
    {
      std::lock_guard lock(resumeMu);
      resume = r;
      armed.store(true, std::memory_order_relaxed);
    }
    // Pairs with the fence in roomMade: either the reader's next try sees the
    // room, or the consumer sees it armed.
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }

  // Takes the resume back if nobody fired it yet.
  void disarm() {
    std::lock_guard lock(resumeMu);
    armed.store(false, std::memory_order_relaxed);
    resume.reset();
  }

  void fire() {
    Resume r;
    {
      std::lock_guard lock(resumeMu);
      if (!armed.load(std::memory_order_relaxed)) return;
      armed.store(false, std::memory_order_relaxed);
      r = std::move(resume);
    }
    if (r && *r) (*r)();
  }

  // A packet was taken: the reader goes on once half the queue is free, so that it
  // is woken once per half a queue rather than once per packet.
  void roomMade() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!armed.load(std::memory_order_relaxed)) return;
    if (size() > capacity() / 2) return;
    fire();
  }
};

Subscription::Subscription(size_t capacity, FullQueue whenFull)
    : queue_(std::make_unique<Queue>(capacity, whenFull)) {}

Subscription::~Subscription() {
  if (queue_->whenFull == FullQueue::Wait) queue_->fire();
}

// Counts a packet taken from the queue.
std::optional<Packet> Subscription::taken(std::optional<Packet> p) {
  if (p) {
    removed_.fetch_add(1, std::memory_order_release);
    if (queue_->whenFull == FullQueue::Wait) queue_->roomMade();
  }
  return p;
}

std::optional<Packet> Subscription::Pop() { return taken(queue_->Pop()); }

std::optional<Packet> Subscription::PopFor(std::chrono::nanoseconds timeout) {
  return taken(queue_->PopFor(timeout));
}

std::optional<Packet> Subscription::TryPop() { return taken(queue_->TryPop()); }

void Subscription::Close() {
  queue_->Close();
  if (queue_->whenFull == FullQueue::Wait) queue_->fire();
}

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

Subscription::Offered Subscription::offer(Packet packet, const DropObserver& onDrop,
                                          const Resume& resume) {
  if (queue_->whenFull == FullQueue::DropNewest) {
    if (queue_->TryPush(packet)) {
      accepted_.fetch_add(1, std::memory_order_relaxed);
      return Offered::Taken;
    }
    if (onDrop && !queue_->closed()) onDrop(packet);
    return Offered::Refused;
  }
  if (queue_->whenFull == FullQueue::Wait) return offerOrWait(packet, resume);
  std::optional<Packet> evicted;
  bool put = queue_->PushEvicting(std::move(packet), evicted);
  if (put) accepted_.fetch_add(1, std::memory_order_relaxed);
  if (evicted) {
    removed_.fetch_add(1, std::memory_order_release);
    if (onDrop) onDrop(*evicted);
  }
  return put ? Offered::Taken : Offered::Refused;
}

Subscription::Offered Subscription::offerOrWait(Packet& packet, const Resume& resume) {
  auto put = [&] {
    if (!queue_->TryPushKeeping(packet)) return false;
    accepted_.fetch_add(1, std::memory_order_relaxed);
    return true;
  };
  if (put()) return Offered::Taken;
  if (queue_->closed()) return Offered::Refused;
  // Full: armed before the second try, so that room made in between is seen by
  // one side or the other.
  queue_->arm(resume);
  if (put()) {
    queue_->disarm();  // a resume already fired finds the reader going and does nothing
    return Offered::Taken;
  }
  if (queue_->closed()) {
    queue_->disarm();
    return Offered::Refused;
  }
  return Offered::Full;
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
