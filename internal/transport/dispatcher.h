#pragma once
// The delivery side of a connection: the waiter table, the subscriber list, and
// the one decode of every incoming message. It touches no socket, so it can be
// driven directly (tests, fuzzing) as well as by the connection's reader.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/bounded_queue.h"
#include "transport/packet.h"

namespace kolvi::transport {

// How many packets a subscriber may fall behind before it loses any.
inline constexpr size_t SubscriberQueueCapacity = 64;

using PacketQueue = BoundedQueue<Packet>;
using SubscriberQueue = std::shared_ptr<PacketQueue>;

// Told of every packet that a subscriber's full queue refused, on the reader's
// thread and without any lock held; the queue's dropped() counts them all.
using DropObserver = std::function<void(const Packet&)>;

// The one-slot queue of a waiting request. The dispatcher puts at most one packet
// in it, after removing the registration, so putting never blocks.
class Waiter {
 public:
  void Put(Packet p);
  // Wakes the waiting request so that it looks at its stop condition again.
  void Wake();
  // Waits until a packet arrives, `stop()` holds after a wake-up, or the deadline
  // passes; returns the packet or null.
  template <typename Stop>
  Packet WaitUntil(std::chrono::steady_clock::time_point deadline, Stop stop) {
    std::unique_lock lock(m_);
    cv_.wait_until(lock, deadline, [&] { return packet_ || stop(); });
    return packet_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  Packet packet_;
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
};

}  // namespace kolvi::transport
