#include "transport/dispatcher.h"

#include "common/logger.h"
#include "proto/codec.h"

namespace kolvi::transport {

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
    std::lock_guard lock(m_);
  }
  cv_.notify_one();
}

Dispatcher::Dispatcher()
    : subscribers_(std::make_shared<const std::vector<Subscriber>>()),
      pool_(PacketPool::Instance()) {}

std::shared_ptr<Waiter> Dispatcher::Register(uint32_t cmd) {
  auto waiter = std::make_shared<Waiter>();
  std::lock_guard lock(mu_);
  pending_[cmd] = waiter;
  return waiter;
}

void Dispatcher::Unregister(uint32_t cmd, const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(cmd);
  if (it != pending_.end() && it->second == waiter) pending_.erase(it);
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
  auto next = std::make_shared<std::vector<Subscriber>>(*subscribers_);
  next->push_back({queue, std::move(onDrop)});
  subscribers_ = std::move(next);
  return queue;
}

void Dispatcher::OnMessage(std::string_view bytes, bool debug) {
  // Text and binary messages are decoded alike.
  std::unique_ptr<WsPacket> packet = pool_.Take();
  if (auto decoded = proto::Decode(bytes, *packet); !decoded) {
    pool_.Give(packet.release());
    if (debug) {
      log::Printf("[WS] unmarshal error: {} (raw {} bytes)", decoded.error().message(),
                  bytes.size());
    }
    return;
  }
  if (debug) {
    log::Printf("[WS] recv cmd={} module={} type={} data={} bytes", packet->cmd(),
                packet->module_id(), packet->type(), packet->data().size());
  }
  Packet shared = pool_.Share(std::move(packet));
  if (shared->type() == MsgNotification) {
    DispatchNotification(shared);
    DispatchResponse(shared);
  } else {
    DispatchResponse(shared);
    DispatchNotification(shared);
  }
}

void Dispatcher::DispatchResponse(const Packet& packet) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(packet->cmd());
    if (it == pending_.end()) return;
    waiter = std::move(it->second);
    pending_.erase(it);
  }
  waiter->Put(packet);
}

void Dispatcher::DispatchNotification(const Packet& packet) {
  std::shared_ptr<const std::vector<Subscriber>> subscribers;
  {
    std::lock_guard lock(mu_);
    subscribers = subscribers_;
  }
  for (const Subscriber& s : *subscribers) {
    if (!s.queue->TryPush(packet) && s.onDrop) s.onDrop(packet);
  }
}

}  // namespace kolvi::transport
