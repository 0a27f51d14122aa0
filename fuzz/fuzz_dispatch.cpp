// Fuzzes the delivery of incoming messages (Dispatcher::OnMessage): the one decode,
// the waiter table and the subscriber queues, against a model of what each waiter
// and each queue must hold after every message.
//
// Input: one header byte, then records of [control][length][message bytes].
//   header:  1 + h % 3 subscribers; bits 2..7, two per subscriber, how it is drained
//            (never, after every message, every 32 messages, one packet per message).
//   control: bits 0-2 pick a command number from kCommands for the waiter actions;
//            bit 7 unregisters that command's oldest waiter as a timed-out
//            request does; bit 4 unregisters a waiter that has already left the
//            queue; bit 3 queues a new waiter for it behind the others;
//            bits 5-6 deliver the message 1, 2, 9 or 65 times (to reach full queues).
//   length:  one byte; 255 means that two more bytes, big-endian, give the length.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fuzz_check.h"
#include "kolvi/transport/dispatcher.h"
#include "kolvi/transport/packet.h"

namespace {

using namespace kolvi::transport;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kCommands[8] = {0, 1, 2, 15234, 12000, 127, 128, 0xFFFFFFFFu};
constexpr int kRepeats[4] = {1, 2, 9, 65};

enum class Drain { Never = 0, EveryMessage = 1, Every32 = 2, OnePerMessage = 3 };

struct Sub {
  SubscriberQueue queue;
  Drain drain;
  std::deque<size_t> expected;  // ids of the messages it must hold, front first
  uint64_t dropped = 0;
};

struct TrackedWaiter {
  uint32_t cmd;
  std::shared_ptr<Waiter> waiter;
  std::optional<size_t> owed;  // the message it must hold, once delivered
  Packet held;                 // what it held when first seen holding one
};

class Run {
 public:
  explicit Run(uint8_t header) {
    int subs = 1 + header % 3;
    for (int k = 0; k < subs; ++k) {
      subs_.push_back(
          Sub{dispatcher_.Subscribe(), static_cast<Drain>((header >> (2 + 2 * k)) & 3), {}, 0});
    }
  }

  void Control(uint8_t ctl) {
    uint32_t cmd = kCommands[ctl & 7];
    auto& waiting = current_[cmd];
    if ((ctl & 0x80) && !waiting.empty()) {
      dispatcher_.Unregister(cmd, waiters_[waiting.front()].waiter);
      retired_[cmd] = waiting.front();
      waiting.pop_front();
    }
    if (ctl & 0x10) {
      // A request that has left the queue must not remove anyone else's place.
      if (auto stale = retired_.find(cmd); stale != retired_.end()) {
        dispatcher_.Unregister(cmd, waiters_[stale->second].waiter);
      }
    }
    if (ctl & 0x08) {
      waiters_.push_back(TrackedWaiter{cmd, dispatcher_.Register(cmd), std::nullopt, nullptr});
      waiting.push_back(waiters_.size() - 1);
    }
  }

  void Deliver(std::string_view bytes) {
    size_t id = refBytes_.size();
    WsPacket ref;
    bool decodes = ref.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
    refBytes_.push_back(decodes ? ref.SerializeAsString() : std::string());

    std::optional<size_t> target;
    if (decodes) {
      if (auto it = current_.find(ref.cmd()); it != current_.end() && !it->second.empty()) {
        target = it->second.front();  // the oldest waiter takes the reply
      }
    }
    if (target && ref.type() == MsgNotification) {
      DeliverObservingOrder(bytes, waiters_[*target]);
    } else {
      dispatcher_.OnMessage(bytes, false);
    }

    if (decodes) {
      for (Sub& s : subs_) {
        if (s.expected.size() < SubscriberQueueCapacity) {
          s.expected.push_back(id);
        } else {
          ++s.dropped;
        }
      }
      if (target) {
        waiters_[*target].owed = id;
        retired_[ref.cmd()] = *target;
        current_[ref.cmd()].pop_front();
      }
    }
    CheckQueues();
    if (target) CheckWaiter(waiters_[*target]);
    for (Sub& s : subs_) {
      switch (s.drain) {
        case Drain::Never: break;
        case Drain::EveryMessage: DrainAll(s); break;
        case Drain::Every32:
          if (id % 32 == 31) DrainAll(s);
          break;
        case Drain::OnePerMessage:
          if (!s.expected.empty()) TakeOne(s);
          break;
      }
    }
  }

  // After each record: every waiter, while there are few (a waiter served with the
  // wrong packet would otherwise show only at the end).
  void EndRecord() {
    if (waiters_.size() <= 32) CheckWaiters();
  }

  void Finish() {
    for (Sub& s : subs_) DrainAll(s);
    CheckQueues();
    CheckWaiters();
  }

 private:
  // A notification must be offered to every subscriber before the waiter gets it:
  // the moment the waiter wakes, every queue already holds the packet or counts
  // its refusal.
  void DeliverObservingOrder(std::string_view bytes, TrackedWaiter& w) {
    std::atomic<bool> waiting{false};
    bool offeredFirst = false;
    Packet seen;
    std::thread observer([&] {
      waiting = true;
      auto got = w.waiter->WaitUntil(Clock::now() + std::chrono::seconds(30));
      offeredFirst = AllOffered();
      if (got && *got) seen = **got;
    });
    while (!waiting) std::this_thread::yield();
    dispatcher_.OnMessage(bytes, false);
    observer.join();
    FUZZ_CHECK(offeredFirst);
    FUZZ_CHECK(seen != nullptr);
  }

  // Every subscriber has had the current message offered: it holds one more packet,
  // or it was full and counts one more refusal.
  bool AllOffered() const {
    for (const Sub& s : subs_) {
      bool offered = s.expected.size() < SubscriberQueueCapacity
                         ? s.queue->size() == s.expected.size() + 1
                         : s.queue->dropped() == s.dropped + 1;
      if (!offered) return false;
    }
    return true;
  }

  // The packet must be the one decoded for message `id`: its content, and the very
  // object that every other holder of that message got (one decode per message).
  void CheckIdentity(const Packet& p, size_t id) {
    FUZZ_CHECK(p != nullptr);
    auto known = idOf_.find(p.get());
    if (known != idOf_.end()) {
      FUZZ_CHECK(known->second == id);
      return;
    }
    FUZZ_CHECK(!firstOf_.contains(id));
    FUZZ_CHECK(p->SerializeAsString() == refBytes_[id]);
    idOf_[p.get()] = id;
    firstOf_[id] = p;
  }

  void CheckQueues() const {
    for (const Sub& s : subs_) {
      FUZZ_CHECK(s.queue->size() == s.expected.size());
      FUZZ_CHECK(s.queue->size() <= SubscriberQueueCapacity);
      FUZZ_CHECK(s.queue->dropped() == s.dropped);
    }
  }

  void CheckWaiter(TrackedWaiter& w) {
    auto got = w.waiter->WaitUntil(Clock::now());
    if (!w.owed) {
      FUZZ_CHECK(!got);  // nothing ends a waiter but its reply here
      return;
    }
    FUZZ_CHECK(got && *got);
    Packet p = **got;
    FUZZ_CHECK(p->cmd() == w.cmd);
    if (w.held) {
      FUZZ_CHECK(p == w.held);  // one packet at most: never replaced
    } else {
      CheckIdentity(p, *w.owed);
      w.held = p;
    }
  }

  void CheckWaiters() {
    for (TrackedWaiter& w : waiters_) CheckWaiter(w);
  }

  void TakeOne(Sub& s) {
    std::optional<Packet> p = s.queue->TryPop();
    FUZZ_CHECK(p.has_value());
    CheckIdentity(*p, s.expected.front());
    s.expected.pop_front();
  }

  void DrainAll(Sub& s) {
    while (!s.expected.empty()) TakeOne(s);
    FUZZ_CHECK(!s.queue->TryPop().has_value());
  }

  Dispatcher dispatcher_;
  std::vector<Sub> subs_;
  std::vector<TrackedWaiter> waiters_;
  std::map<uint32_t, std::deque<size_t>> current_;  // command number -> waiters, oldest first
  std::map<uint32_t, size_t> retired_;  // command number -> last waiter that left the queue
  std::vector<std::string> refBytes_;   // per message id: the reference decode, re-encoded
  std::unordered_map<const WsPacket*, size_t> idOf_;
  std::unordered_map<size_t, Packet> firstOf_;  // keeps every packet seen alive
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Run run(data[0]);
  size_t pos = 1;
  while (pos < size) {
    uint8_t ctl = data[pos++];
    size_t len = pos < size ? data[pos++] : 0;
    if (len == 255) {
      len = 0;
      for (int k = 0; k < 2 && pos < size; ++k) len = len << 8 | data[pos++];
    }
    len = std::min(len, size - pos);
    std::string_view bytes(reinterpret_cast<const char*>(data + pos), len);
    pos += len;

    run.Control(ctl);
    for (int r = 0; r < kRepeats[(ctl >> 5) & 3]; ++r) run.Deliver(bytes);
    run.EndRecord();
  }
  run.Finish();
  return 0;
}
