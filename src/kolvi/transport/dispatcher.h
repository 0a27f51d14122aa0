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
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kolvi/common/error.h"
#include "kolvi/transport/packet.h"
#include "kolvi/transport/packet_cache.h"
#include "kolvi/transport/subscription.h"

namespace kolvi::transport {

// The one-slot queue of a waiting request. It ends once: with the packet that
// answers the request, or with the error that means none will come (the write
// failed, the time-out passed, the request was cancelled, the connection ended).
// Whatever comes after that is ignored, so ending it never blocks. A waiter made
// with a callback hands its end to the callback, on the thread that ends it,
// instead of to WaitUntil.
class Waiter {
 public:
  using OnEnd = std::function<void(std::expected<Packet, Error>)>;

  // `epoch` names the connection whose replies may end it (see
  // Dispatcher::OnMessage).
  explicit Waiter(uint64_t epoch = 0, OnEnd onEnd = {}) : epoch_(epoch), onEnd_(std::move(onEnd)) {}

  // Whether this call ended the waiter.
  bool Put(Packet p);
  bool Fail(Error e);
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  uint64_t epoch() const { return epoch_; }
  // Waits until the waiter ends or the deadline passes; nothing on a time-out.
  std::optional<std::expected<Packet, Error>> WaitUntil(
      std::chrono::steady_clock::time_point deadline);

 private:
  bool end(std::expected<Packet, Error> result);

  const uint64_t epoch_;
  OnEnd onEnd_;
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::expected<Packet, Error>> result_;
  std::atomic<bool> ended_{false};  // result_ is set: looked at without the lock
};

class Dispatcher {
 public:
  // Queues a waiter for `cmd` behind those already waiting for it. Replies are
  // paired with requests by order alone (the envelope has no sequence number):
  // the next reply for `cmd` goes to the oldest waiter still waiting.
  void Register(uint32_t cmd, std::shared_ptr<Waiter> waiter);
  // A new waiter for `cmd` of connection 0, registered.
  std::shared_ptr<Waiter> Register(uint32_t cmd);
  // Takes the waiter out of the queue for `cmd`, if it is still there.
  void Unregister(uint32_t cmd, const std::shared_ptr<Waiter>& waiter);
  // Ends every registered waiter with `e` and empties the table.
  void FailAll(const Error& e);

  // A new queue that is offered every packet dispatched from now on that passes
  // its filter, until its last handle is let go or it is closed.
  SubscriberQueue Subscribe(SubscribeOptions options = {});
  // Closes every subscriber's queue: nothing more will be offered, and a consumer
  // that waits on an empty one wakes.
  void CloseAll();
  // Tells every subscriber's queue that its connection ended and another begins.
  void MarkGap();

  // Told, on the thread of a consumer that made room in the full Wait queue that
  // holds delivery up (or closed it, or let it go), that Resume may go on. It may
  // come more than once, and after delivery went on by itself: Resume then finds
  // nothing held, or holds again.
  using ResumeHook = std::shared_ptr<const std::function<void()>>;

  // Every packet from now on keeps its frame (ClientOptions::keepFrames). Set
  // before the first message.
  void KeepFrames(bool on) { keepFrames_ = on; }

  // Decodes one message of connection `epoch` and delivers it: a notification
  // first to the subscribers and then to the waiter, every other type the other
  // way round. A message that does not decode goes, as an empty packet with its
  // frame, to the subscribers that take those (SubscribeOptions::undecodable)
  // only. `text`: it came as a text message. With `debug`, logs what arrived.
  // Only a waiter registered for the same connection takes the reply.
  //
  // False when a Wait subscriber's queue was full: the packet is held where its
  // delivery stopped, `resume` is called once there is room, and the caller
  // delivers nothing more before Resume returns true.
  //
  // Delivery is made by one thread at a time, the connection's reader;
  // registering and subscribing may happen on any thread.
  bool OnMessage(std::string_view bytes, bool debug, uint64_t epoch = 0,
                 const ResumeHook& resume = nullptr, bool text = false);
  // Goes on with the held packet's delivery from the queue that was full; true
  // once it is delivered (or if nothing was held), false if a queue is full again.
  bool Resume(const ResumeHook& resume);
  // Lets go of the held packet undelivered: its connection ended.
  void LetGoHeld();

  void DispatchResponse(const Packet& packet, uint64_t epoch = 0);
  // False when a Wait queue was full: the packet is held, as OnMessage says.
  bool DispatchNotification(const Packet& packet, const ResumeHook& resume = nullptr);

 private:
  struct Subscriber {
    std::weak_ptr<Subscription> queue;
    DropObserver onDrop;
    std::vector<CmdRange> cmds;  // empty: every packet
    bool undecodable = false;    // also the messages that do not decode

    bool wants(uint32_t cmd) const;
  };
  using SubscriberList = std::shared_ptr<const std::vector<Subscriber>>;

  // A packet whose delivery waits for room in a Wait queue.
  struct Held {
    Packet packet;
    uint64_t epoch = 0;
    SubscriberList list;       // as it was when the packet came
    size_t next = 0;           // the subscriber to offer it to next
    bool replyAfter = false;   // a notification: the waiter comes after the subscribers
    bool undecodable = false;  // offered to the subscribers that take those only
  };

  // Offers the packet to list[next...]; false, with `next` at the subscriber whose
  // Wait queue is full, if one is.
  bool offerFrom(const Packet& packet, const std::vector<Subscriber>& list, size_t& next,
                 const ResumeHook& resume, bool undecodable = false);
  // Offers a message that did not decode to the subscribers that take those;
  // false when a Wait queue was full, as OnMessage says.
  bool offerUndecodable(std::shared_ptr<WsPacket> packet, std::string_view bytes, bool text,
                        const ResumeHook& resume);
  // Drops the subscribers whose handles are all gone.
  void prune();
  SubscriberList subscribers();

  std::mutex mu_;  // guards pending_ and subscribers_ only
  std::unordered_map<uint32_t, std::deque<std::shared_ptr<Waiter>>> pending_;
  // Replaced, never changed in place, so delivery copies only a pointer.
  SubscriberList subscribers_ = std::make_shared<const std::vector<Subscriber>>();
  // Touched only by the delivering thread.
  std::optional<Held> held_;
  bool keepFrames_ = false;
};

}  // namespace kolvi::transport
