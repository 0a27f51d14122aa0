#include "conversation.h"

#include <algorithm>

namespace kolvi_cli {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(10);
// The reader is woken once per half of it taken.
constexpr size_t kQueueDepth = 256;

}  // namespace

Conversation::Conversation(kolvi::transport::Client& client) : client_(client) {
  queue_ = client_.Subscribe({.cmds = {},
                              .capacity = kQueueDepth,
                              .whenFull = kolvi::transport::FullQueue::Wait,
                              .onDrop = {}});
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
  cmd_ = request.cmd;
  waiting_ = true;
  gapsAtStart_ = queue_->gaps();
  answer_ = std::async(std::launch::async,
                       [this, module = request.module, cmd = request.cmd, payload = request.payload,
                        timeout] { return client_.Send(module, cmd, payload, timeout); });
  return {};
}

std::optional<Conversation::Event> Conversation::Next(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  while (true) {
    if (waiting_ && !reply_ && !failure_ &&
        answer_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      auto answer = answer_.get();
      if (answer) {
        reply_ = *answer;
      } else {
        failure_ = answer.error();
      }
    }
    if (failure_) {
      // What was taken before the failure was known comes first.
      if (!taken_.empty()) {
        auto packet = std::move(taken_.front());
        taken_.pop_front();
        return Event{Event::Packet, std::move(packet), std::nullopt};
      }
      Event failed{Event::Failed, nullptr, std::move(failure_)};
      Finish();
      return failed;
    }
    if (!taken_.empty() && !FrontUndecided()) {
      auto packet = std::move(taken_.front());
      taken_.pop_front();
      if (waiting_ && packet == reply_) {
        Finish();
        return Event{Event::Reply, std::move(packet), std::nullopt};
      }
      return Event{Event::Packet, std::move(packet), std::nullopt};
    }
    // A reply that a full queue held when its connection ended went with the gap:
    // every packet before the gap has been taken, and it was not among them.
    if (reply_ && taken_.empty() && queue_->size() == 0 && queue_->gaps() > gapsAtStart_) {
      auto packet = reply_;
      Finish();
      return Event{Event::Reply, std::move(packet), std::nullopt};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // While Send has not returned, a look at it every kPoll; the queue is taken
    // from meanwhile, whatever waits in taken_.
    bool pollSend = waiting_ && !reply_;
    auto popped = queue_->PopFor(pollSend ? std::clamp(left, std::chrono::milliseconds(0), kPoll)
                                          : std::max(left, std::chrono::milliseconds(0)));
    if (popped) {
      taken_.push_back(std::move(*popped));
      if (FrontUndecided() && Clock::now() >= deadline) return std::nullopt;
      continue;
    }
    if (Clock::now() >= deadline) return std::nullopt;
  }
}

}  // namespace kolvi_cli
