/*
 * Hands a received message to at most one waiter for its command and to the subscribers that want
 * it. OnMessage decodes the bytes, DispatchResponse ends the oldest fitting Waiter, and
 * DispatchNotification offers the packet to a snapshot of the subscriber list through offerFrom.
 * When a queue is full, the message and its place in the list go into held_ and OnMessage returns
 * false; Resume must then return true, or LetGoHeld drop it, before the next message, as held_ has
 * room for one. mu_ guards pending_ and subscribers_ and is let go before waiters or queues are
 * called.
 */
#include "kolvi/transport/dispatcher.h"

#include <fmt/core.h>

#include <algorithm>

#include "kolvi/common/logger.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/envelope.h"

namespace kolvi::transport {

bool Waiter::Put(Packet p) { return end(std::move(p)); }

bool Waiter::Fail(Error e) { return end(std::unexpected(std::move(e))); }

bool Waiter::end(std::expected<Packet, Error> result) {
  if (onEnd_) {
    // Told once, outside the lock; the first to end it wins.
    if (ended_.exchange(true, std::memory_order_acq_rel)) return false;
    auto onEnd = std::move(onEnd_);
    onEnd(std::move(result));
    return true;
  }
  {
    std::lock_guard lock(m_);
    // The first result stands: a Fail after a Put changes nothing and returns false.
    if (result_) return false;
    result_.emplace(std::move(result));
    ended_.store(true, std::memory_order_release);
  }
  cv_.notify_one();
  return true;
}

// Empty when the deadline passes first; that ends nothing, so a later Put can still succeed. The
// result is copied out and stays in the waiter.
std::optional<std::expected<Packet, Error>> Waiter::WaitUntil(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_);
  cv_.wait_until(lock, deadline, [this] { return result_.has_value(); });
  return result_;
}

void Dispatcher::Register(uint32_t cmd, std::shared_ptr<Waiter> waiter) {
  std::lock_guard lock(mu_);
  pending_[cmd].push_back(std::move(waiter));
}

std::shared_ptr<Waiter> Dispatcher::Register(uint32_t cmd) {
  auto waiter = std::make_shared<Waiter>();
  Register(cmd, waiter);
  return waiter;
}

void Dispatcher::Unregister(uint32_t cmd, const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(cmd);
  if (it == pending_.end()) return;
  auto& queue = it->second;
  if (auto w = std::find(queue.begin(), queue.end(), waiter); w != queue.end()) queue.erase(w);
  if (queue.empty()) pending_.erase(it);
}

void Dispatcher::FailAll(const Error& e) {
  std::unordered_map<uint32_t, std::deque<std::shared_ptr<Waiter>>> waiting;
  {
    std::lock_guard lock(mu_);
    // Taken out whole under the lock and failed after it, since Fail may run a callback that calls
    // Register or Unregister. A waiter registered after the swap is not failed.
    waiting.swap(pending_);
  }
  for (auto& [cmd, queue] : waiting) {
    for (auto& waiter : queue) waiter->Fail(e);
  }
}

bool Dispatcher::Subscriber::wants(uint32_t cmd) const {
  if (cmds.empty()) return true;
  return std::any_of(cmds.begin(), cmds.end(),
                     [cmd](const CmdRange& r) { return r.first <= cmd && cmd <= r.last; });
}

SubscriberQueue Dispatcher::Subscribe(SubscribeOptions options) {
  auto queue = std::make_shared<Subscription>(options.capacity, options.whenFull);
  std::lock_guard lock(mu_);
  // The list is copied and replaced, not changed in place, so a walk over an older snapshot goes
  // on undisturbed. It holds the queue weakly: a subscription ends when the last owner lets the
  // queue go.
  auto next = std::make_shared<std::vector<Subscriber>>(*subscribers_);
  // A message that does not decode has no command number for a filter to pass.
  bool undecodable = options.undecodable && options.cmds.empty();
  next->push_back({queue, std::move(options.onDrop), std::move(options.cmds), undecodable});
  subscribers_ = std::move(next);
  return queue;
}

Dispatcher::SubscriberList Dispatcher::subscribers() {
  std::lock_guard lock(mu_);
  return subscribers_;
}

void Dispatcher::CloseAll() {
  for (const Subscriber& s : *subscribers()) {
    if (SubscriberQueue queue = s.queue.lock()) queue->Close();
  }
}

void Dispatcher::MarkGap() {
  for (const Subscriber& s : *subscribers()) {
    if (SubscriberQueue queue = s.queue.lock()) queue->markGap();
  }
}

void Dispatcher::prune() {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<std::vector<Subscriber>>();
  for (const Subscriber& s : *subscribers_) {
    if (!s.queue.expired()) next->push_back(s);
  }
  subscribers_ = std::move(next);
}

bool Dispatcher::OnMessage(std::string_view bytes, bool debug, uint64_t epoch,
                           const ResumeHook& resume, bool text) {
  // Text and binary messages are decoded alike.
  auto packet = PacketCache::Shared().Take();
  if (auto decoded = DecodeEnvelope(bytes, *packet); !decoded) {
    if (debug) {
      log::Printf("[WS] unmarshal error: {} (raw {} bytes)", decoded.error().message(),
                  bytes.size());
    }
    return offerUndecodable(std::move(packet), bytes, text, resume);
  }
  if (keepFrames_) {
    if (PacketCache::Frame* f = PacketCache::FrameOf(packet)) {
      f->bytes.assign(bytes);
      f->text = text;
      f->decoded = true;
      f->kept = true;
    }
  }
  if (debug) {
    log::Printf("[WS] recv cmd={} module={} type={} data={} bytes", packet->cmd(),
                packet->module_id(), packet->type(), packet->data().size());
  }
  Packet shared = std::move(packet);
  // A notification goes to the subscribers first, and if one is full, replyAfter puts the reply
  // off until Resume is through. Any other type ends its waiter first, so a full queue does not
  // delay the reply.
  if (shared->type() == MsgNotification) {
    if (!DispatchNotification(shared, resume)) {
      held_->epoch = epoch;
      held_->replyAfter = true;
      return false;
    }
    DispatchResponse(shared, epoch);
  } else {
    DispatchResponse(shared, epoch);
    if (!DispatchNotification(shared, resume)) return false;
  }
  return true;
}

bool Dispatcher::offerUndecodable(std::shared_ptr<WsPacket> packet, std::string_view bytes,
                                  bool text, const ResumeHook& resume) {
  SubscriberList list = subscribers();
  if (std::none_of(list->begin(), list->end(), [](const Subscriber& s) { return s.undecodable; })) {
    return true;  // no one takes it: skipped, as ever
  }
  // What the decode left in it is no packet: the subscribers get an empty one.
  packet->Clear();
  PacketCache::Frame* f = PacketCache::FrameOf(packet);
  // A packet without a frame could not carry the bytes, so the message is passed over.
  if (!f) return true;
  f->bytes.assign(bytes);
  f->text = text;
  f->decoded = false;
  f->kept = true;
  Packet shared = std::move(packet);
  size_t next = 0;
  if (offerFrom(shared, *list, next, resume, true)) return true;
  held_.emplace(Held{shared, 0, std::move(list), next, false, true});
  return false;
}

bool Dispatcher::Resume(const ResumeHook& resume) {
  if (!held_) return true;
  Held& h = *held_;
  if (!offerFrom(h.packet, *h.list, h.next, resume, h.undecodable)) return false;
  // Emptied before the reply goes out, as Put may run a callback, which then finds nothing held.
  Held done = std::move(h);
  held_.reset();
  if (done.replyAfter) DispatchResponse(done.packet, done.epoch);
  return true;
}

// Drops the rest of the held message: subscribers not yet reached do not get it, nor does a waiter
// whose reply was put off.
void Dispatcher::LetGoHeld() { held_.reset(); }

void Dispatcher::DispatchResponse(const Packet& packet, uint64_t epoch) {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(packet->cmd());
    if (it == pending_.end()) return;
    auto& queue = it->second;
    // The oldest waiter of this connection that still waits; those that ended
    // (a time-out, a cancel) leave the queue on the way.
    for (auto w = queue.begin(); w != queue.end();) {
      // For a packet of epoch 2 and the waiters A (ended), B (epoch 1) and C (epoch 2), A is
      // erased, B stays and C is taken.
      if ((*w)->ended()) {
        w = queue.erase(w);
      } else if ((*w)->epoch() != epoch) {
        ++w;
      } else {
        waiter = std::move(*w);
        queue.erase(w);
        break;
      }
    }
    if (queue.empty()) pending_.erase(it);
  }
  if (waiter) waiter->Put(packet);
}

bool Dispatcher::DispatchNotification(const Packet& packet, const ResumeHook& resume) {
  SubscriberList list = subscribers();
  size_t next = 0;
  if (offerFrom(packet, *list, next, resume)) return true;
  held_.emplace(Held{packet, 0, std::move(list), next, false, false});
  return false;
}

// `next` is advanced in place and stays on a full queue. With four subscribers and the third full,
// the first two have the packet, next is 2, and Resume begins again with the third, so the first
// two do not get it twice.
bool Dispatcher::offerFrom(const Packet& packet, const std::vector<Subscriber>& list, size_t& next,
                           const ResumeHook& resume, bool undecodable) {
  bool gone = false;
  for (; next < list.size(); ++next) {
    const Subscriber& s = list[next];
    // An undecodable message has been cleared and has no command to ask about; only the flag
    // counts.
    if (undecodable ? !s.undecodable : !s.wants(packet->cmd())) continue;
    SubscriberQueue queue = s.queue.lock();
    if (!queue) {
      // Noted now and pruned after the walk; prune builds a new list, so the indices of this one
      // still hold.
      gone = true;
      continue;
    }
    if (queue->offer(packet, s.onDrop, resume) == Subscription::Offered::Full) {
      if (gone) prune();
      return false;
    }
  }
  if (gone) prune();
  return true;
}

}  // namespace kolvi::transport
