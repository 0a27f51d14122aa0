#include "kolvi/transport/reconnecting_client.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "kolvi/common/deadline.h"

namespace kolvi::transport {

using Clock = std::chrono::steady_clock;

const char* LinkStateName(LinkState state) {
  switch (state) {
    case LinkState::Connecting: return "connecting";
    case LinkState::Connected: return "connected";
    case LinkState::Reconnecting: return "reconnecting";
    case LinkState::Closed: return "closed";
  }
  return "unknown";
}

ReconnectingClient::ReconnectingClient(std::string clientID, uint32_t deviceID, std::string url,
                                       ReconnectOptions options, LinkEventCallback onEvent)
    : url_(std::move(url)),
      options_(options),
      onEvent_(std::move(onEvent)),
      client_(std::move(clientID), deviceID, options.client),
      random_(std::random_device{}()) {}

ReconnectingClient::~ReconnectingClient() {
  Close();
  std::lock_guard join(joinMu_);
  if (supervisor_.joinable() && supervisor_.get_id() != std::this_thread::get_id()) {
    supervisor_.join();
  }
}

void ReconnectingClient::Start() {
  std::optional<Error> cause;
  {
    std::lock_guard lock(mu_);
    if (started_ || closing_) return;
    try {
      supervisor_ = std::thread([this] { supervise(); });
      started_ = true;
      return;
    } catch (const std::system_error& e) {
      // Out of threads: nothing would ever dial, so the client is closed, and
      // says why, rather than letting the exception out.
      closing_ = true;
      cause = Error(fmt::format("start the supervisor's thread: {}", e.code().message()), e.code(),
                    ErrorKind::DialFailed);
    }
  }
  changed_.notify_all();
  (void)client_.Close();
  emit({LinkState::Closed, std::move(cause), 0, {}, 0});
}

void ReconnectingClient::emit(LinkEvent event) {
  {
    std::lock_guard lock(mu_);
    state_ = event.state;
  }
  changed_.notify_all();
  if (onEvent_) onEvent_(event);
}

std::chrono::milliseconds ReconnectingClient::backoff(unsigned attempt) {
  double base = static_cast<double>(options_.initialBackoff.count()) *
                std::pow(2.0, std::min(attempt, 40u) - 1.0);
  base = std::min(base, static_cast<double>(options_.maxBackoff.count()));
  double jitter = std::clamp(options_.jitter, 0.0, 1.0);
  std::uniform_real_distribution<double> spread(1.0 - jitter, 1.0 + jitter);
  std::lock_guard lock(mu_);
  return std::chrono::milliseconds(static_cast<int64_t>(base * spread(random_)));
}

bool ReconnectingClient::sleepOrClose(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, DeadlineAfter(d), [this] { return closing_; });
}

void ReconnectingClient::supervise() {
  unsigned attempt = 1;  // the events' count: since the link was last up
  unsigned tries = 1;    // the waits' count: since the link last held (heldAfter)
  uint64_t drops = 0;
  bool wasUp = false;
  Clock::time_point downSince{};
  auto closing = [this] {
    std::lock_guard lock(mu_);
    return closing_;
  };
  emit({LinkState::Connecting, std::nullopt, attempt, {}, drops});
  while (!closing()) {
    auto opened = client_.ConnectURL(url_);
    if (closing()) break;
    if (opened) {
      auto down =
          wasUp ? std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - downSince)
                : std::chrono::milliseconds(0);
      const auto upSince = Clock::now();
      emit({LinkState::Connected, std::nullopt, attempt, down, drops});
      wasUp = true;
      attempt = 1;
      // Close readies it too.
      Error why = client_.Ended().get();
      if (closing()) break;
      ++drops;
      downSince = Clock::now();
      // Dropped soon after its handshake: a failed try, not a link that held.
      tries = downSince - upSince < options_.heldAfter ? tries + 1 : 1;
      emit({LinkState::Reconnecting, std::move(why), attempt, {}, drops});
    } else {
      ++attempt;
      ++tries;
      emit({wasUp ? LinkState::Reconnecting : LinkState::Connecting,
            std::move(opened.error()),
            attempt,
            {},
            drops});
    }
    if (sleepOrClose(backoff(wasUp ? tries : tries - 1))) break;
  }
  emit({LinkState::Closed, std::nullopt, 0, {}, drops});
}

bool ReconnectingClient::WaitConnected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, DeadlineAfter(timeout),
                      [this] { return closing_ || state_ == LinkState::Connected; });
  return !closing_ && state_ == LinkState::Connected;
}

std::expected<Packet, Error> ReconnectingClient::Send(uint32_t moduleID, uint32_t cmd,
                                                      std::string_view data,
                                                      std::chrono::milliseconds timeout,
                                                      std::stop_token stop) {
  const auto deadline = DeadlineAfter(timeout);
  {
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, stop, deadline,
                        [this] { return closing_ || state_ == LinkState::Connected; });
    if (closing_) return std::unexpected(Error("connection closed", ErrorKind::Closed));
    if (stop.stop_requested()) {
      return std::unexpected(
          Error(fmt::format("request for cmd {} cancelled", cmd), ErrorKind::Cancelled));
    }
    if (state_ != LinkState::Connected) {
      return std::unexpected(Error(
          fmt::format("timeout waiting for response to cmd {}: the link did not come back", cmd),
          ErrorKind::Timeout));
    }
  }
  auto left = deadline == Clock::time_point::max()
                  ? std::chrono::milliseconds::max()
                  : std::max(std::chrono::milliseconds(0),
                             std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                   Clock::now()));
  return client_.Send(moduleID, cmd, data, left, std::move(stop));
}

std::expected<void, Error> ReconnectingClient::SendAsync(uint32_t moduleID, uint32_t cmd,
                                                         std::string_view data,
                                                         std::chrono::milliseconds timeout,
                                                         ReplyCallback done, std::stop_token stop) {
  return client_.SendAsync(moduleID, cmd, data, timeout, std::move(done), std::move(stop));
}

SubscriberQueue ReconnectingClient::Subscribe(SubscribeOptions options) {
  return client_.Subscribe(std::move(options));
}

LinkState ReconnectingClient::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void ReconnectingClient::Close() {
  bool started = false;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    started = started_;
  }
  changed_.notify_all();
  (void)client_.Close();  // ends a try in progress and the wait for a connection's end
  if (!started) {
    emit({LinkState::Closed, std::nullopt, 0, {}, 0});
    return;
  }
  std::lock_guard join(joinMu_);
  if (supervisor_.joinable() && supervisor_.get_id() != std::this_thread::get_id()) {
    supervisor_.join();
  }
}

}  // namespace kolvi::transport
