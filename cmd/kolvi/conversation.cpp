/*
 * Merges the notification queue and the outcome of one asynchronous Send into a single stream of
 * events. Start launches the request; repeated calls of Next then yield packets and, in its place
 * among them, the reply or the failure. The packet that Send returned is reported as the reply,
 * not as an ordinary packet. Only the record of dropped packets is locked, so Start and Next must
 * not run at the same time.
 */
#include "conversation.h"

#include <algorithm>

namespace kolvi_cli {

namespace {

using Clock = std::chrono::steady_clock;
// While a request is open, Next has both the queue and the future to watch, and waits on one for
// at most this long before it looks at the other.
constexpr auto kPoll = std::chrono::milliseconds(10);
// Packets of a waiting request's number kept from those the queue refused.
constexpr size_t kDroppedKept = 16;

}  // namespace

Conversation::Conversation(kolvi::transport::Client& client) : client_(client) {
  queue_ = client_.SubscribeNotifications([this](const kolvi::transport::Packet& p) {
    std::lock_guard lock(droppedMutex_);
    // An empty droppedCmd_ equals no number, so nothing is collected unless a request is open.
    if (droppedCmd_ == p->cmd() && droppedOfCmd_.size() < kDroppedKept) {
      droppedOfCmd_.push_back(p);
    }
  });
}

Conversation::~Conversation() {
  // The task uses this object and its client, so it must end first. After get the future is no
  // longer valid, and a finished request does not close the client.
  if (answer_.valid()) {
    (void)client_.Close();
    answer_.wait();
  }
}

std::expected<void, kolvi::Error> Conversation::Start(const Request& request,
                                                      std::chrono::milliseconds timeout) {
  if (waiting_) return std::unexpected(kolvi::Error("a request is still waiting"));
  if (request.noWait) {
    return client_.SendNotify(request.module, request.cmd, request.payload, timeout);
  }
  {
    // Set before the task starts, so that even an immediate reply that the queue refuses is
    // recorded.
    std::lock_guard lock(droppedMutex_);
    droppedCmd_ = request.cmd;
    droppedOfCmd_.clear();
  }
  cmd_ = request.cmd;
  waiting_ = true;
  // A deferred task would never become ready for the polling in Next. The request is copied
  // because the caller's may be gone before Send runs.
  answer_ = std::async(std::launch::async,
                       [this, module = request.module, cmd = request.cmd, payload = request.payload,
                        timeout] { return client_.Send(module, cmd, payload, timeout); });
  return {};
}

bool Conversation::DroppedReply() {
  std::lock_guard lock(droppedMutex_);
  return std::ranges::find(droppedOfCmd_, reply_) != droppedOfCmd_.end();
}

std::optional<Conversation::Event> Conversation::Next(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  while (true) {
    if (waiting_ && !reply_ && !failure_ &&
        answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      // The future can be read only once; the tests of reply_ and failure_ keep later passes away
      // from it.
      auto answer = answer_.get();
      {
        std::lock_guard lock(droppedMutex_);
        // Stops the collecting but keeps the list, which DroppedReply still searches.
        droppedCmd_.reset();
      }
      if (answer) {
        reply_ = *answer;
      } else {
        failure_ = answer.error();
      }
    }
    if (failure_) {
      // A packet held back was not the reply: it comes first.
      if (held_) return Event{Event::Packet, std::exchange(held_, nullptr), std::nullopt};
      Event failed{Event::Failed, nullptr, std::move(failure_)};
      Finish();
      return failed;
    }
    if (held_ && reply_) {
      auto packet = std::exchange(held_, nullptr);
      // The real reply is still to come, from the queue or the dropped list, so the request stays
      // open.
      if (packet != reply_) return Event{Event::Packet, packet, std::nullopt};
      Finish();
      return Event{Event::Reply, packet, std::nullopt};
    }
    // A refused reply will not come out of the queue, so it is reported from here.
    if (reply_ && !held_ && DroppedReply()) {
      auto packet = reply_;
      Finish();
      return Event{Event::Reply, packet, std::nullopt};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (held_) {
      // A packet of the request's number that came before Send returned may be
      // its reply: the packets after it wait until that is known, in order.
      if (left <= std::chrono::milliseconds(0)) return std::nullopt;
      answer_.wait_for(std::min(left, kPoll));
      continue;
    }
    bool pollSend = waiting_ && !reply_;
    // With 250 ms left and Send still running, this waits at most 10 ms; otherwise it waits the
    // full 250. Time already past counts as zero.
    auto popped = queue_->PopFor(pollSend ? std::clamp(left, std::chrono::milliseconds(0), kPoll)
                                          : std::max(left, std::chrono::milliseconds(0)));
    if (popped) {
      kolvi::transport::Packet packet = std::move(*popped);
      if (waiting_ && packet == reply_) {
        Finish();
        return Event{Event::Reply, packet, std::nullopt};
      }
      if (waiting_ && !reply_ && packet->cmd() == cmd_) {
        held_ = std::move(packet);
        continue;
      }
      return Event{Event::Packet, packet, std::nullopt};
    }
    // Checked after the queue, so even a wait of zero takes a packet that is ready.
    if (Clock::now() >= deadline) return std::nullopt;
  }
}

uint64_t Conversation::dropped() const { return queue_->dropped(); }

}  // namespace kolvi_cli
