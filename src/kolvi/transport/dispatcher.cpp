#include "kolvi/transport/dispatcher.h"

#include <fmt/core.h>

#include "kolvi/common/logger.h"
#include "kolvi/transport/envelope.h"

namespace kolvi::transport {

void Waiter::Put(Packet p) {
  {
    std::lock_guard lock(m_);
    if (result_) return;
    result_.emplace(std::move(p));
    ended_.store(true, std::memory_order_release);
  }
  cv_.notify_one();
}

void Waiter::Fail(Error e) {
  {
    std::lock_guard lock(m_);
    if (result_) return;
    result_.emplace(std::unexpected(std::move(e)));
    ended_.store(true, std::memory_order_release);
  }
  cv_.notify_one();
}

std::optional<std::expected<Packet, Error>> Waiter::WaitUntil(
    std::chrono::steady_clock::time_point deadline, AdaptiveSpin* spin) {
  auto start = std::chrono::steady_clock::now();
  if (spin) spin->Spin([this] { return ended_.load(std::memory_order_acquire); });
  std::unique_lock lock(m_);
  cv_.wait_until(lock, deadline, [this] { return result_.has_value(); });
  if (spin) spin->Record(std::chrono::steady_clock::now() - start);
  return result_;
}

std::shared_ptr<Waiter> Dispatcher::Register(uint32_t cmd) {
  auto waiter = std::make_shared<Waiter>();
  std::shared_ptr<Waiter> replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(pending_[cmd], waiter);
  }
  if (replaced) {
    replaced->Fail(
        Error(fmt::format("request for cmd {} replaced by a later one", cmd), ErrorKind::Replaced));
  }
  return waiter;
}

void Dispatcher::Unregister(uint32_t cmd, const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(cmd);
  if (it != pending_.end() && it->second == waiter) pending_.erase(it);
}

void Dispatcher::FailAll(const Error& e) {
  std::unordered_map<uint32_t, std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(mu_);
    waiting.swap(pending_);
  }
  for (auto& [cmd, waiter] : waiting) waiter->Fail(e);
}

SubscriberQueue Dispatcher::Subscribe(DropObserver onDrop) {
  auto queue = std::make_shared<Subscription>(SubscriberQueueCapacity);
  std::lock_guard lock(mu_);
  auto next = std::make_shared<std::vector<Subscriber>>(*subscribers_);
  next->push_back({queue, std::move(onDrop)});
  subscribers_ = std::move(next);
  return queue;
}

void Dispatcher::prune() {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<std::vector<Subscriber>>();
  for (const Subscriber& s : *subscribers_) {
    if (!s.queue.expired()) next->push_back(s);
  }
  subscribers_ = std::move(next);
}

void Dispatcher::OnMessage(std::string_view bytes, bool debug) {
  // Text and binary messages are decoded alike.
  auto packet = PacketCache::Shared().Take();
  if (auto decoded = DecodeEnvelope(bytes, *packet); !decoded) {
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
  Packet shared = std::move(packet);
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
  SubscriberList subscribers;
  {
    std::lock_guard lock(mu_);
    subscribers = subscribers_;
  }
  bool gone = false;
  for (const Subscriber& s : *subscribers) {
    SubscriberQueue queue = s.queue.lock();
    if (!queue) {
      gone = true;
      continue;
    }
    if (!queue->offer(packet) && s.onDrop) s.onDrop(packet);
  }
  if (gone) prune();
}

}  // namespace kolvi::transport
