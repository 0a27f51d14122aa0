#pragma once
// The delivery side of a connection: the waiter table, the subscriber list, and
// the one decode of every incoming message. It touches no socket, so it can be
// driven directly (tests, fuzzing) as well as by the connection's reader. Each
// message is decoded into a packet from the cache of those let go
// (transport/packet_cache.h).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kolvi/common/adaptive_spin.h"
#include "kolvi/common/error.h"
#include "kolvi/transport/packet.h"
#include "kolvi/transport/packet_cache.h"
#include "kolvi/transport/subscription.h"

namespace kolvi::transport {

// The one-slot queue of a waiting request. It ends once: with the packet that
// answers the request, or with the error that means none will come (the write
// failed, a later request took the registration, the connection ended). Whatever
// comes after that is ignored, so ending it never blocks.
class Waiter {
 public:
  void Put(Packet p);
  void Fail(Error e);
  // Waits until the waiter ends or the deadline passes; nothing on a time-out.
  // `spin`, if given, holds the history of the caller's earlier waits.
  std::optional<std::expected<Packet, Error>> WaitUntil(
      std::chrono::steady_clock::time_point deadline, AdaptiveSpin* spin = nullptr);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::expected<Packet, Error>> result_;
  std::atomic<bool> ended_{false};  // result_ is set: looked at without the lock
};

class Dispatcher {
 public:
  // Registers a waiter for `cmd`. An earlier registration for the same command
  // is replaced, and its waiter ends at once with a Replaced error.
  std::shared_ptr<Waiter> Register(uint32_t cmd);
  // Removes the registration for `cmd` if it is still this waiter's: a later
  // request for the same command may have replaced it in the meantime.
  void Unregister(uint32_t cmd, const std::shared_ptr<Waiter>& waiter);
  // Ends every registered waiter with `e` and empties the table.
  void FailAll(const Error& e);

  // A new queue that is offered every packet dispatched from now on, until its
  // last handle is let go. `onDrop`, if given, hears of each packet it refuses.
  SubscriberQueue Subscribe(DropObserver onDrop = {});

  // Decodes one message and delivers it: a notification first to the subscribers
  // and then to the waiter, every other type the other way round. Undecodable
  // messages are skipped. With `debug`, logs what arrived.
  //
  // Delivery is made by one thread at a time, the connection's reader;
  // registering and subscribing may happen on any thread.
  void OnMessage(std::string_view bytes, bool debug);

  void DispatchResponse(const Packet& packet);
  void DispatchNotification(const Packet& packet);

 private:
  struct Subscriber {
    std::weak_ptr<Subscription> queue;
    DropObserver onDrop;
  };
  using SubscriberList = std::shared_ptr<const std::vector<Subscriber>>;

  // Drops the subscribers whose handles are all gone.
  void prune();

  std::mutex mu_;  // guards pending_ and subscribers_ only
  std::unordered_map<uint32_t, std::shared_ptr<Waiter>> pending_;
  // Replaced, never changed in place, so delivery copies only a pointer.
  SubscriberList subscribers_ = std::make_shared<const std::vector<Subscriber>>();
};

}  // namespace kolvi::transport
