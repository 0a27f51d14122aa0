#pragma once
// Requests on one connection, one at a time, and every packet the telescope
// sends on it, in the order they arrive. What a request sets off (the
// stream-type notification after an open-camera request, progress, state) goes
// only to the connection that asked, so the subscription is taken before the
// connection opens and nothing is missed; each request's reply is marked where
// it falls among the other packets. The reply is matched by the client's Send,
// on a thread of its own; the packets come from the subscription, which holds
// the connection's reader while it is full (FullQueue::Wait): nothing is
// dropped, and the thread that takes them (Next's) never waits for the reply.

#include <chrono>
#include <deque>
#include <expected>
#include <future>
#include <optional>

#include "kolvi/common/error.h"
#include "kolvi/transport/client.h"
#include "request.h"

namespace kolvi_cli {

class Conversation {
 public:
  // Subscribes to the client's packets: made before the client connects.
  explicit Conversation(kolvi::transport::Client& client);
  // Closes the client first if a request still waits for its reply.
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // Sends the request (or, with noWait, only writes it and waits for the
  // write). Only one request waits for its reply at a time.
  std::expected<void, kolvi::Error> Start(const Request& request,
                                          std::chrono::milliseconds timeout);
  // True from Start until its reply or failure has been given by Next.
  bool waiting() const { return waiting_; }

  struct Event {
    enum Kind { Packet, Reply, Failed };
    Kind kind;
    kolvi::transport::Packet packet;    // Packet, Reply
    std::optional<kolvi::Error> error;  // Failed: why the request has no reply
  };
  // The next packet, in arrival order, or the waiting request's end, within `wait`.
  std::optional<Event> Next(std::chrono::milliseconds wait);

  // Takes nothing more: the connection's reader, which a full queue holds, goes
  // on (for a closing handshake after the last packet wanted).
  void Release() { queue_->Close(); }

 private:
  void Finish() {
    waiting_ = false;
    reply_ = nullptr;
    failure_.reset();
  }
  // True when the first taken packet may be the waiting request's reply, which
  // only Send can tell: it and every packet after it wait until Send returns.
  bool FrontUndecided() const {
    return waiting_ && !reply_ && !failure_ && !taken_.empty() && taken_.front()->cmd() == cmd_;
  }

  kolvi::transport::Client& client_;
  kolvi::transport::SubscriberQueue queue_;
  std::future<std::expected<kolvi::transport::Packet, kolvi::Error>> answer_;
  bool waiting_ = false;
  uint32_t cmd_ = 0;
  kolvi::transport::Packet reply_;       // once Send has returned it
  std::optional<kolvi::Error> failure_;  // once Send has failed
  // Taken from the queue, not yet given out, in order: while one of the request's
  // number waits to be told apart from the reply, the queue is still drained,
  // into here, so that the reader (and the reply behind it) goes on.
  // Bounded by what arrives within the request's time-out.
  std::deque<kolvi::transport::Packet> taken_;
  uint64_t gapsAtStart_ = 0;  // the queue's gaps() when the request went out
};

}  // namespace kolvi_cli
