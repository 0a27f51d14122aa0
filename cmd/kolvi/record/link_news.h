#pragma once
// What a recorder's link to the telescope tells of itself: its events
// (transport::ReconnectingClient's, on the client's own thread) turned into the
// lines on standard error and into the gaps that the recording marks. A gap's
// place among the packets is the subscription's (Subscription::gaps); its cause
// and its length come from here, once the link is back.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kolvi/common/error.h"
#include "kolvi/transport/reconnecting_client.h"
#include "link_down.h"
#include "recorder.h"

namespace kolvi::record {

// A subscription that only rings: subscribed after the recorder's own queue, it
// is offered each packet once that queue has it, so a wait on it ends once a
// packet is queued, without taking the packet. The packet is then taken while it
// waits in its queue, where gaps() says exactly which gaps come before it.
inline transport::SubscribeOptions Doorbell() {
  transport::SubscribeOptions o;
  o.capacity = 1;
  o.undecodable = true;
  return o;
}

class LinkNews {
 public:
  struct Gap {
    std::string cause;                              // "connection closed: ..."
    std::optional<std::chrono::milliseconds> down;  // once the link is back
  };

  // `client`: the proxy's client whose link this is ("" in client mode), for the
  // lines; without `reconnect` the first drop ends the link.
  LinkNews(bool reconnect, std::string client)
      : reconnect_(reconnect), prefix_(client.empty() ? "" : "client " + client + ": ") {}

  // The link whose events these are; before its Start.
  void Watch(transport::ReconnectingClient& link) { link_ = &link; }
  // A drop that ends the link although it would be dialled again (a close frame
  // that the proxy passes on): told the drop's cause.
  std::function<bool(const Error&)> endsOn;
  // The link went down (true) or came back (false), on the client's thread.
  std::function<void(bool)> onChange;
  // Added to the line that says the link is back (", 3 messages ... not passed on").
  std::function<std::string()> backNote;

  // The link is being let go on purpose: what it tells from now on is not said.
  void Quiet() {
    std::lock_guard lock(mu_);
    quiet_ = true;
  }

  // The client's event callback.
  void Heard(const transport::LinkEvent& e) {
    using transport::LinkState;
    std::unique_lock lock(mu_);
    if (quiet_ && e.state != LinkState::Closed) return;
    std::string downText = reconnect_ ? teller_.Heard(e) : "";
    switch (e.state) {
      case LinkState::Connected:
        if (!up_) {
          up_ = true;
        } else if (!gaps_.empty() && !gaps_.back().down) {
          gaps_.back().down = e.downFor;
          lock.unlock();
          std::string more = backNote ? backNote() : "";
          Note("{}reconnected after {:.1f} s, 1 gap{}", prefix_,
               std::chrono::duration<double>(e.downFor).count(), more);
          if (onChange) onChange(false);
          lock.lock();
        }
        break;
      case LinkState::Connecting:
        if (e.cause && !up_ && !firstFailure_) firstFailure_ = *e.cause;
        break;
      case LinkState::Reconnecting: {
        if (e.drops <= drops_ || !e.cause) break;  // a try that failed, not a drop
        drops_ = e.drops;
        const Error& cause = *e.cause;
        // "connection closed: WHY"
        std::string why = cause.cause() ? cause.cause()->message() : cause.message();
        if (!reconnect_ || (endsOn && endsOn(cause))) {
          ended_ = why;
          endedBy_ = cause;
          lock.unlock();
          changed_.notify_all();
          if (link_) link_->Close();  // from the callback: returns at once
          return;
        }
        gaps_.push_back({cause.message(), std::nullopt});
        lock.unlock();
        Note("{}reconnecting: {}", prefix_, cause.message());
        if (!downText.empty()) Note("{}link down: {}", prefix_, downText);
        downText.clear();
        if (onChange) onChange(true);
        lock.lock();
        break;
      }
      case LinkState::Closed: closed_ = true; break;
    }
    lock.unlock();
    if (!downText.empty()) Note("{}link down: {}", prefix_, downText);
    changed_.notify_all();
  }

  // True once the first connection is open, false once its first try failed;
  // nothing while it is still being tried after `wait`.
  std::optional<bool> WaitFirst(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, wait, [this] { return up_ || firstFailure_ || closed_; });
    if (up_) return true;
    if (firstFailure_ || closed_) return false;
    return std::nullopt;
  }
  Error FirstFailure() const {
    std::lock_guard lock(mu_);
    return firstFailure_.value_or(Error("the connection could not be opened"));
  }

  // Why the link ended for good, once it has (without reconnect, or endsOn).
  std::optional<std::string> Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  std::optional<Error> EndedBy() const {
    std::lock_guard lock(mu_);
    return endedBy_;
  }

  // The gaps before the next packet, `counted` in all (the subscription's
  // gaps()), that are not taken yet and whose link is back, in order, taken.
  // With `mustWait` a packet after them waits: a gap whose link is not back yet
  // (its news still on the way) is waited for while `goOn` holds; nothing when it
  // gave up. Without it, the gaps not back yet are left for later.
  std::optional<std::vector<Gap>> TakeGaps(uint64_t counted, bool mustWait,
                                           const std::function<bool()>& goOn) {
    std::vector<Gap> out;
    std::unique_lock lock(mu_);
    while (taken_ < counted) {
      if (taken_ < gaps_.size() && gaps_[taken_].down) {
        out.push_back(gaps_[taken_++]);
        continue;
      }
      if (!mustWait) break;
      changed_.wait_for(lock, std::chrono::milliseconds(20));
      if (taken_ < gaps_.size() && gaps_[taken_].down) continue;
      lock.unlock();
      bool more = goOn();
      lock.lock();
      if (!more) return std::nullopt;
    }
    return out;
  }

 private:
  const bool reconnect_;
  const std::string prefix_;
  transport::ReconnectingClient* link_ = nullptr;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool up_ = false;  // the first connection opened
  bool closed_ = false;
  bool quiet_ = false;
  std::optional<Error> firstFailure_;
  std::optional<std::string> ended_;
  std::optional<Error> endedBy_;
  uint64_t drops_ = 0;
  kolvi_cli::DownTeller teller_;  // the lines while the link is down
  std::vector<Gap> gaps_;         // one a drop, in order
  uint64_t taken_ = 0;            // of gaps_, written
};

}  // namespace kolvi::record
