#pragma once
// Requests on one connection, one at a time, and every packet the telescope
// sends on it, in the order they arrive. What a request sets off (the
// stream-type notification after an open-camera request, progress, state) goes
// only to the connection that asked, so the subscription is taken before the
// connection opens and nothing is missed; each request's reply is marked where
// it falls among the other packets. The reply is matched by the client's Send,
// on a thread of its own; the packets come from the subscription.

#include <chrono>
#include <expected>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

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

  // Packets the subscription refused because they were not taken in time; a
  // reply among them is still given, by Next, when its request ends.
  uint64_t dropped() const;

 private:
  void Finish() {
    waiting_ = false;
    reply_ = nullptr;
    held_ = nullptr;
    failure_.reset();
  }
  bool DroppedReply();

  kolvi::transport::Client& client_;
  kolvi::transport::SubscriberQueue queue_;
  std::future<std::expected<kolvi::transport::Packet, kolvi::Error>> answer_;
  bool waiting_ = false;
  uint32_t cmd_ = 0;
  kolvi::transport::Packet reply_;       // once Send has returned it
  kolvi::transport::Packet held_;        // of the request's number, not yet known to be the reply
  std::optional<kolvi::Error> failure_;  // once Send has failed
  // Packets of the waiting request's number that the full queue refused, from
  // the connection's thread.
  std::mutex droppedMutex_;
  std::optional<uint32_t> droppedCmd_;
  std::vector<kolvi::transport::Packet> droppedOfCmd_;
};

}  // namespace kolvi_cli
