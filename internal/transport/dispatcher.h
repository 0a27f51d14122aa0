#pragma once
// The delivery side of a connection: the waiter table, the subscriber list, and
// the one decode of every incoming message. It touches no socket, so it can be
// driven directly (tests, fuzzing) as well as by the connection's reader.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/bounded_queue.h"
#include "common/spin_wait.h"
#include "transport/packet.h"
#include "transport/packet_pool.h"

namespace kolvi::transport {

// How many packets a subscriber may fall behind before it loses any.
inline constexpr size_t SubscriberQueueCapacity = 64;

using PacketQueue = BoundedQueue<Packet>;
using SubscriberQueue = std::shared_ptr<PacketQueue>;

// Told of every packet that a subscriber's full queue refused, on the reader's
// thread and without any lock held; the queue's dropped() counts them all.
using DropObserver = std::function<void(const Packet&)>;

// The one-slot queue of a waiting request. The dispatcher puts at most one packet
// in it, after removing the registration, so putting never blocks. The request's
// own write may fail instead; that ends the wait too.
class Waiter {
 public:
  void Put(Packet p);
  // Records that the request could not be written and ends the wait.
  void Fail(std::error_code ec);
  // Wakes the waiting request so that it looks at its stop condition again.
  void Wake();
  // Waits until a packet arrives, the write fails, `stop()` holds after a wake-up,
  // or the deadline passes; returns the packet or null. A reply usually comes
  // within microseconds, so the wait spins briefly before it sleeps.
  template <typename Stop>
  Packet WaitUntil(std::chrono::steady_clock::time_point deadline, Stop stop) {
    SpinUntil([&] { return ended_.load(std::memory_order_acquire) || stop(); },
              RoundTripSpinBudget);
    std::unique_lock lock(m_);
    sleeping_ = true;
    cv_.wait_until(lock, deadline, [&] { return packet_ || failure_ || stop(); });
    sleeping_ = false;
    return packet_;
  }
  // The write's failure, if the wait ended by one.
  std::error_code failure() const {
    std::lock_guard lock(m_);
    return failure_;
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  Packet packet_;
  std::error_code failure_;
  bool sleeping_ = false;
  std::atomic<bool> ended_{false};
};

class Dispatcher {
 public:
  Dispatcher();

  // Registers a waiter for `cmd`, replacing any earlier registration.
  std::shared_ptr<Waiter> Register(uint32_t cmd);
  // Removes the registration for `cmd` if it is still this waiter's: a later
  // request for the same command may have replaced it in the meantime.
  void Unregister(uint32_t cmd, const std::shared_ptr<Waiter>& waiter);
  // Wakes every registered waiter.
  void WakeAll();

  // A new queue that is offered every packet dispatched from now on.
  SubscriberQueue Subscribe();
  // The same, and `onDrop` hears of each packet that the queue refuses.
  SubscriberQueue Subscribe(DropObserver onDrop);

  // Decodes one message and delivers it: a notification first to the subscribers
  // and then to the waiter, every other type the other way round. Undecodable
  // messages are skipped. With `debug`, logs what arrived.
  //
  // Delivery (this and the two below) is made by one thread at a time, the
  // connection's reader; registering and subscribing may happen on any thread.
  void OnMessage(std::string_view bytes, bool debug);

  void DispatchResponse(const Packet& packet);
  void DispatchNotification(const Packet& packet);

  // From now on a sleeping subscriber is woken once for every few packets, not
  // for each; the delivering thread must call WakeSubscribers() before it may wait.
  void DeferWakes() { deferWakes_ = true; }
  // Wakes the subscribers that were offered packets since they were last woken.
  void WakeSubscribers();

 private:
  struct Subscriber {
    SubscriberQueue queue;
    DropObserver onDrop;
  };
  using SubscriberList = std::shared_ptr<const std::vector<Subscriber>>;

  static uint64_t bitOf(uint32_t cmd) { return uint64_t{1} << (cmd % 64); }
  // Recomputes pendingBits_; called with mu_ held.
  void updatePendingBits();

  std::mutex mu_;  // guards pending_ and subscribers_ only
  std::unordered_map<uint32_t, std::shared_ptr<Waiter>> pending_;
  // Replaced, never changed in place, so delivery copies only a pointer.
  SubscriberList subscribers_;

  // What delivery may read without the lock: under a flood, taking it for every
  // packet costs more than the rest of the delivery. A set bit (command modulo 64)
  // says a waiter may be registered for the command; a new version says the
  // subscriber list was replaced. Both are written under mu_ before the change can
  // matter: a request is registered before it is written, so before its reply.
  alignas(64) std::atomic<uint64_t> pendingBits_{0};
  std::atomic<uint64_t> subscribersVersion_{0};

  // The delivering thread's own copy of the subscriber list, and for each of its
  // queues the packets offered since the last wake-up.
  alignas(64) SubscriberList delivering_;
  uint64_t deliveringVersion_ = 0;
  std::vector<uint32_t> unwoken_;
  bool deferWakes_ = false;
  // A sleeping subscriber is woken at least this often: well before a flood fills
  // its queue.
  static constexpr uint32_t kWakeEvery = 16;

  PacketPool pool_;  // storage of decoded packets, used by the delivering thread
};

}  // namespace kolvi::transport
