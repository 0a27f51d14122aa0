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
  void OnMessage(std::string_view bytes, bool debug);

  void DispatchResponse(const Packet& packet);
  void DispatchNotification(const Packet& packet);

 private:
  std::mutex mu_;  // guards pending_ and subscribers_ only
  std::unordered_map<uint32_t, std::shared_ptr<Waiter>> pending_;
  struct Subscriber {
    SubscriberQueue queue;
    DropObserver onDrop;
  };
  // Replaced, never changed in place, so delivery copies only a pointer.
  std::shared_ptr<const std::vector<Subscriber>> subscribers_;
  PacketPool& pool_;  // storage of decoded packets
};

}  // namespace kolvi::transport
