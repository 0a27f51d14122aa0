/*
 * Matches each decoded message to the request waiting on its command and offers it to the
 * subscriber queues. Registering and subscribing change shared tables under one mutex, then
 * publish a bit mask or a version number. The delivering thread checks those atomics first and
 * takes the mutex only when they show something to do. Packets reach waiters and queues after that
 * mutex is released.
 */
#include "transport/dispatcher.h"

#include "common/logger.h"
#include "transport/envelope.h"

namespace kolvi::transport {

// Only a sleeper needs the notify: sleeping_ is set under m_ before the wait tests its condition,
// so a request still spinning finds packet_ once it takes the lock.
void Waiter::Put(Packet p) {
  bool sleeping = false;
  {
    std::lock_guard lock(m_);
    packet_ = std::move(p);
    ended_.store(true, std::memory_order_release);
    sleeping = sleeping_;
  }
  if (sleeping) cv_.notify_one();
}

void Waiter::Fail(std::error_code ec) {
  bool sleeping = false;
  {
    std::lock_guard lock(m_);
    failure_ = ec;
    ended_.store(true, std::memory_order_release);
    sleeping = sleeping_;
  }
  if (sleeping) cv_.notify_one();
}

void Waiter::Wake() {
  {
    // The stop condition changes outside m_. Passing through the lock ensures the request has
    // either yet to test it or is already asleep, so the notify cannot fall between the two.
    std::lock_guard lock(m_);
  }
  cv_.notify_one();
}

Dispatcher::Dispatcher()
    : subscribers_(std::make_shared<const std::vector<Subscriber>>()), delivering_(subscribers_) {}

// Commands 5 and 69 share bit 5, so removing one must rebuild the mask from what remains rather
// than clear its bit.
void Dispatcher::updatePendingBits() {
  uint64_t bits = 0;
  for (const auto& [cmd, waiter] : pending_) bits |= bitOf(cmd);
  pendingBits_.store(bits, std::memory_order_release);
}

std::shared_ptr<Waiter> Dispatcher::Register(uint32_t cmd) {
  auto waiter = std::make_shared<Waiter>();
  std::lock_guard lock(mu_);
  pending_[cmd] = waiter;
  pendingBits_.store(pendingBits_.load(std::memory_order_relaxed) | bitOf(cmd),
                     std::memory_order_release);
  return waiter;
}

void Dispatcher::Unregister(uint32_t cmd, const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(cmd);
  if (it != pending_.end() && it->second == waiter) {
    pending_.erase(it);
    updatePendingBits();
  }
}

void Dispatcher::WakeAll() {
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(mu_);
    for (auto& [cmd, waiter] : pending_) waiting.push_back(waiter);
  }
  for (auto& waiter : waiting) waiter->Wake();
}

SubscriberQueue Dispatcher::Subscribe() { return Subscribe(DropObserver()); }

SubscriberQueue Dispatcher::Subscribe(DropObserver onDrop) {
  auto queue = std::make_shared<PacketQueue>(SubscriberQueueCapacity);
  std::lock_guard lock(mu_);
  // Delivery may be walking the old list without the lock, so a changed copy takes its place.
  auto next = std::make_shared<std::vector<Subscriber>>(*subscribers_);
  next->push_back({queue, std::move(onDrop)});
  subscribers_ = std::move(next);
  subscribersVersion_.fetch_add(1, std::memory_order_release);
  return queue;
}

void Dispatcher::OnMessage(std::string_view bytes, bool debug) {
  // Text and binary messages are decoded alike.
  PacketPool::Slot slot = pool_.Take();
  const WsPacket& packet = slot->packet;
  auto decoded = DecodeEnvelope(bytes, slot->packet);
  // A packet from the generated parser may keep unknown fields, which the next hand decode would
  // leave in place.
  slot->reusable = !decoded || *decoded == Decoded::ByHand;  // a failed parse clears
  if (!decoded) {
    if (debug) {
      log::Printf("[WS] unmarshal error: {} (raw {} bytes)", decoded.error().message(),
                  bytes.size());
    }
    return;
  }
  if (debug) {
    log::Printf("[WS] recv cmd={} module={} type={} data={} bytes", packet.cmd(),
                packet.module_id(), packet.type(), packet.data().size());
  }
  Packet shared = PacketPool::Share(std::move(slot));
  if (shared->type() == MsgNotification) {
    DispatchNotification(shared);
    DispatchResponse(shared);
  } else {
    DispatchResponse(shared);
    DispatchNotification(shared);
  }
}

void Dispatcher::DispatchResponse(const Packet& packet) {
  // A clear bit proves that nobody waits; a set bit may belong to another command, so the table
  // still decides.
  if ((pendingBits_.load(std::memory_order_acquire) & bitOf(packet->cmd())) == 0) return;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(packet->cmd());
    if (it == pending_.end()) return;
    waiter = std::move(it->second);
    pending_.erase(it);
    updatePendingBits();
  }
  waiter->Put(packet);
}

void Dispatcher::DispatchNotification(const Packet& packet) {
  if (uint64_t version = subscribersVersion_.load(std::memory_order_acquire);
      version != deliveringVersion_) {
    WakeSubscribers();  // the counts belong to the old list
    std::lock_guard lock(mu_);
    delivering_ = subscribers_;
    deliveringVersion_ = subscribersVersion_.load(std::memory_order_relaxed);
    unwoken_.assign(delivering_->size(), 0);
  }
  const std::vector<Subscriber>& subscribers = *delivering_;
  for (size_t i = 0; i < subscribers.size(); ++i) {
    const Subscriber& s = subscribers[i];
    bool taken = false;
    if (!deferWakes_) {
      // A refused packet is not counted; the sixteenth accepted one since the last wake-up wakes
      // the sleepers and restarts the count.
      taken = s.queue->TryPush(packet);
    } else if ((taken = s.queue->TryPushDeferred(packet)) && ++unwoken_[i] == kWakeEvery) {
      s.queue->WakeSleepers();
      unwoken_[i] = 0;
    }
    if (!taken && s.onDrop) s.onDrop(packet);
  }
}

void Dispatcher::WakeSubscribers() {
  const std::vector<Subscriber>& subscribers = *delivering_;
  for (size_t i = 0; i < unwoken_.size(); ++i) {
    if (unwoken_[i] == 0) continue;
    subscribers[i].queue->WakeSleepers();
    unwoken_[i] = 0;
  }
}

}  // namespace kolvi::transport
