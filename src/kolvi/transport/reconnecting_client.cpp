#include "kolvi/transport/reconnecting_client.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "kolvi/common/deadline.h"
#include "kolvi/transport/link.h"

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

const char* DownCauseName(DownCause cause) {
  switch (cause) {
    case DownCause::None: return "none";
    case DownCause::NoAnswer: return "no answer";
    case DownCause::Refused: return "refused";
  }
  return "unknown";
}

DownCause DownCauseOf(const Error& why) {
  const std::error_code code = why.code();
  // Our own deadlines: the try's, the handshake's, the dead link's.
  static const std::error_code timedOut = beast::error_code(beast::error::timeout);
  if (code == timedOut || why.kind() == ErrorKind::Timeout) return DownCause::NoAnswer;
  // The system's errors, as they come through the WebSocket layer (its own
  // category, which std::errc does not cover for all of them).
  auto system = [](int value) {
    return std::error_code(beast::error_code(value, boost::system::system_category()));
  };
  static const std::error_code unanswered[] = {
      system(ETIMEDOUT),     // TCP gave up retransmitting
      system(EHOSTUNREACH),  // no neighbour answered, or an ICMP said so
      system(ENETUNREACH),   // no route: the Wi-Fi is gone
      system(ENETDOWN),     system(EHOSTDOWN), system(ENONET),
  };
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    switch (code.value()) {
      case ETIMEDOUT:
      case EHOSTUNREACH:
      case ENETUNREACH:
      case ENETDOWN:
      case EHOSTDOWN:
      case ENONET: return DownCause::NoAnswer;
      default: break;
    }
  }
  if (std::ranges::find(unanswered, code) != std::end(unanswered)) return DownCause::NoAnswer;
  // The name server did not answer.
  static const std::error_code tryAgain =
      beast::error_code(net::error::make_error_code(net::error::host_not_found_try_again));
  if (code == tryAgain) return DownCause::NoAnswer;
  // Refused or reset, a declined upgrade, a close from the peer; and whatever
  // else, which backs off as a refusal does rather than dialling again at once.
  return DownCause::Refused;
}

ReconnectingClient::ReconnectingClient(std::string clientID, uint32_t deviceID, std::string url,
                                       ReconnectOptions options, LinkEventCallback onEvent)
    : url_(std::move(url)),
      options_(options),
      onEvent_(std::move(onEvent)),
      client_(std::move(clientID), deviceID, options.client),
      random_(std::random_device{}()) {
  client_.link_->TrackHeard();
  client_.link_->OnEnd([this](const Error& why) { ended(why); });
}

ReconnectingClient::~ReconnectingClient() {
  Close();
  // A Close from a callback did not wait: this does, so that nothing of the
  // supervision runs once the members go.
  (void)client_.Close();
}

void ReconnectingClient::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_ || closing_) return;
    started_ = true;
  }
  auto posted = client_.link_->Post([this] {
    emit({LinkState::Connecting, std::nullopt, attempt_, {}, drops_});
    dial();
  });
  if (posted) return;
  // Out of threads: nothing would ever dial, so the client is closed, and says
  // why, rather than letting the exception out.
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    closedTold_ = true;
  }
  changed_.notify_all();
  (void)client_.Close();
  emit({LinkState::Closed, std::move(posted.error()), 0, {}, 0});
}

bool ReconnectingClient::closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

void ReconnectingClient::emit(LinkEvent event) {
  {
    std::lock_guard lock(mu_);
    state_ = event.state;
  }
  changed_.notify_all();
  // Called with mu_ released, so the callback may itself call State or Close. On the supervisor
  // thread, the next try waits until it returns.
  if (onEvent_) onEvent_(event);
}

// Doubles from initialBackoff up to maxBackoff: with 500 ms and 30 s, attempt 3 gives 2000 ms and
// attempt 7 gives 30000 instead of 32000. The jitter multiplies the capped value, so at 0.2 that
// last wait falls between 24 and 36 s.
std::chrono::milliseconds ReconnectingClient::backoff(unsigned attempt) {
  double base = static_cast<double>(options_.initialBackoff.count()) *
                std::pow(2.0, std::min(attempt, 40u) - 1.0);
  base = std::min(base, static_cast<double>(options_.maxBackoff.count()));
  double jitter = std::clamp(options_.jitter, 0.0, 1.0);
  std::uniform_real_distribution<double> spread(1.0 - jitter, 1.0 + jitter);
  std::lock_guard lock(mu_);
  return std::chrono::milliseconds(static_cast<int64_t>(base * spread(random_)));
}

void ReconnectingClient::dial() {
  if (closing()) return finish();
  tryStart_ = Clock::now();
  heardBeforeTry_ = client_.link_->LastHeard();
  // The first try has the whole handshake time for its connect, as Connect has,
  // so that a SYN lost on the way (resent by the kernel after a second) is not a
  // failed first connection; the short tries are for getting back.
  const bool first = !wasUp_ && attempt_ == 1;
  auto started = client_.link_->ConnectAsync(
      url_, [this](std::expected<void, Error> opened) { dialed(std::move(opened)); },
      first ? std::chrono::milliseconds(0) : options_.unansweredTry);
  if (!started) dialed(std::unexpected(std::move(started.error())));
}

void ReconnectingClient::dialed(std::expected<void, Error> opened) {
  if (closing()) return finish();
  if (opened) {
    auto now = Clock::now();
    LinkEvent event{LinkState::Connected, std::nullopt, attempt_, {}, drops_};
    if (wasUp_) {
      event.downFor = std::chrono::duration_cast<std::chrono::milliseconds>(now - downSince_);
      if (heardBeforeTry_ != Clock::time_point{}) {
        event.sinceHeard =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - heardBeforeTry_);
      }
    }
    upSince_ = now;
    up_ = true;
    emit(std::move(event));
    wasUp_ = true;
    attempt_ = 1;
    return;  // until the connection's end
  }
  auto cause = DownCauseOf(opened.error());
  ++attempt_;
  // Tries that nothing answered do not grow the refusals' back-off (unless
  // they back off too).
  if (cause == DownCause::Refused || !shortTries()) ++tries_;
  LinkEvent event{wasUp_ ? LinkState::Reconnecting : LinkState::Connecting,
                  std::move(opened.error()),
                  attempt_,
                  {},
                  drops_};
  event.down = cause;
  event.sinceHeard = SinceHeard();
  emit(std::move(event));
  waitThenDial(cause);
}

void ReconnectingClient::ended(const Error& why) {
  if (!up_) return;
  up_ = false;
  if (closing()) return finish();
  ++drops_;
  downSince_ = Clock::now();
  // Dropped soon after its handshake: a failed try, not a link that held.
  tries_ = downSince_ - upSince_ < options_.heldAfter ? tries_ + 1 : 1;
  LinkEvent event{LinkState::Reconnecting, why, attempt_, {}, drops_};
  event.down = DownCauseOf(why);
  event.sinceHeard = SinceHeard();
  emit(event);
  waitThenDial(event.down);
}

void ReconnectingClient::waitThenDial(DownCause cause) {
  auto wait = cause == DownCause::NoAnswer && shortTries() ? unansweredWait()
                                                           : backoff(wasUp_ ? tries_ : tries_ - 1);
  // Close ends the wait at once; after Close (ours or the client's) there is none.
  if (!client_.link_->After(wait, [this] { dial(); })) finish();
}

std::chrono::milliseconds ReconnectingClient::unansweredWait() {
  // The next try starts one try's time after the last one started, moved later
  // (never sooner) by up to the jitter: one that failed at once waits out the
  // rest, one that ran its whole time is followed at once.
  double jitter = std::clamp(options_.jitter, 0.0, 1.0);
  std::uniform_real_distribution<double> spread(1.0, 1.0 + jitter);
  double every = 0;
  {
    std::lock_guard lock(mu_);
    every = static_cast<double>(options_.unansweredTry.count()) * spread(random_);
  }
  auto next = tryStart_ + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double, std::milli>(every));
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()));
}

void ReconnectingClient::finish() {
  {
    std::lock_guard lock(mu_);
    if (closedTold_) return;
    closedTold_ = true;
    closing_ = true;
  }
  emit({LinkState::Closed, std::nullopt, 0, {}, drops_});
}

bool ReconnectingClient::WaitConnected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (client_.link_->onRuntime()) return !closing_ && state_ == LinkState::Connected;
  changed_.wait_until(lock, DeadlineAfter(timeout),
                      [this] { return closing_ || state_ == LinkState::Connected; });
  return !closing_ && state_ == LinkState::Connected;
}

std::expected<Packet, Error> ReconnectingClient::Send(uint32_t moduleID, uint32_t cmd,
                                                      std::string_view data,
                                                      std::chrono::milliseconds timeout,
                                                      std::stop_token stop) {
  // On the io thread the wait below would hold the thread the link needs.
  if (client_.link_->onRuntime()) return client_.Send(moduleID, cmd, data, timeout, stop);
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

std::chrono::milliseconds ReconnectingClient::SinceHeard() const {
  auto heard = client_.link_->LastHeard();
  if (heard == Clock::time_point{}) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - heard);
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
  // Ends a try in progress, the wait between tries and the connection open; the
  // supervision's last step tells Closed. From outside the runtime this waits
  // for it.
  (void)client_.Close();
  bool tell = false;
  {
    std::lock_guard lock(mu_);
    // Not started: nothing runs on the io thread to tell it.
    tell = !started && !closedTold_;
    if (tell) closedTold_ = true;
  }
  if (tell) emit({LinkState::Closed, std::nullopt, 0, {}, 0});
}

}  // namespace kolvi::transport
