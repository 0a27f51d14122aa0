#pragma once
// A connection to the telescope that comes back by itself: one object that owns
// the connection's life, dials again when the link drops (at once and again
// each second while nothing answers, with back-off while it is refused), and says
// what state it is in. Subscriptions taken from it live across reconnects and
// count the gaps; requests made while it reconnects wait for the link.
//
//   ReconnectingClient telescope("kolvi", 1, "ws://192.168.88.1:9900/?client_id=kolvi",
//                                {}, [](const LinkEvent& e) { ... });
//   telescope.Start();
//
// Threads. The supervision (the dials, the waits between tries, the events) runs
// on the underlying Client's io thread, its own or its runtime's
// (ClientOptions::runtime), as that client's handlers: it adds no thread. The
// event callback runs there, once per change of state, in order, as one of the
// client's callbacks, and the client's rules for callbacks hold in it (client.h):
// the blocking calls (Send here and on Underlying(), Connect) fail at once with
// WouldBlock, and WaitConnected does not wait (it says whether a connection is
// open). SendAsync, Subscribe, State and Close work from it; Close from it (or
// from any callback on the same runtime) returns at once, and Closed comes after
// the callback returns. Every other call may be made from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>

#include "kolvi/common/error.h"
#include "kolvi/common/export.h"
#include "kolvi/transport/client.h"
#include "kolvi/transport/packet.h"
#include "kolvi/transport/subscription.h"

namespace kolvi::transport {

enum class LinkState {
  Connecting,    // the first connection is being opened
  Connected,     // a connection is open
  Reconnecting,  // the connection was lost (or a try failed); trying again
  Closed,        // Close was called; final
};

KOLVI_EXPORT const char* LinkStateName(LinkState state);

// Why the link is down or the last try failed, as a user is told it.
enum class DownCause {
  None,      // up, or closed by the program
  NoAnswer,  // the network: a dial that nothing answered (no SYN-ACK within the try's time, no
             // route, host unreachable), a handshake that got no answer, or the link silent past
             // the dead-link time
  Refused,   // the telescope's service: the dial refused or reset, the handshake refused, the
             // connection closed or reset by the peer
};

KOLVI_EXPORT const char* DownCauseName(DownCause cause);  // "none", "no answer", "refused"

// The cause a failed dial, handshake or read points to: NoAnswer for a timeout
// (of ours or TCP's), an unreachable host or network, a name server that did
// not answer; Refused for anything else. Also for other links to the telescope
// (its camera stream) that back off the same way.
KOLVI_EXPORT DownCause DownCauseOf(const Error& why);

struct LinkEvent {
  LinkState state;
  // Connecting, Reconnecting: why the connection ended, or why the last try
  // failed. Closed: why Start could not start, when it could not.
  std::optional<Error> cause;
  // Connecting, Reconnecting: the number of the try about to be made (1 is the
  // first since the link was last up). Connected: the tries it took.
  unsigned attempt = 0;
  // Connected after a drop: how long the link was down.
  std::chrono::milliseconds downFor{0};
  // Connections lost so far.
  uint64_t drops = 0;
  // Connecting, Reconnecting: what the cause was, in the user's terms.
  DownCause down = DownCause::None;
  // Reconnecting, and Connected after a drop: the time since anything was last heard from the
  // telescope (0 when nothing ever was).
  std::chrono::milliseconds sinceHeard{0};
};

using LinkEventCallback = std::function<void(const LinkEvent&)>;

struct ReconnectOptions {
  // The client's settings; liveness on, so that a link that stalls is noticed.
  ClientOptions client = LongRunningOptions();
  // The waits between tries depend on why the last one failed (LinkEvent::down).
  //
  // Refused (the telescope answered: its service is restarting or turns us
  // away): the wait before the first try after a drop is initialBackoff, doubled
  // after each refused try up to maxBackoff, each wait moved by up to ±jitter of
  // itself at random so that many clients do not dial at once.
  //
  // NoAnswer (the network: nothing answered the dial, or the link went silent):
  // no back-off. Each try's TCP connect gives up after unansweredTry (the
  // WebSocket handshake after it keeps handshakeTimeout), and the next try
  // starts unansweredTry after the last one started, later by up to +jitter of
  // it, never sooner: a dial is nearly always in flight, so the first one after
  // the network heals goes out within about unansweredTry, and a telescope gone
  // for hours costs at most one try per unansweredTry. A drop for silence (the
  // dead-link time) dials again at once. The very first try, before any
  // connection was open, is bounded by handshakeTimeout alone, as Connect is:
  // over a lossy network its SYN may need the kernel's resend, and a program
  // that gives up when its first connection fails should not give up for that.
  //
  // Tries that nothing answered neither grow nor reset the refusals' back-off: a
  // refusal after them waits as the refusal before them would have let the next
  // one wait. unansweredTry 0 turns the short tries off: every try then has the
  // whole handshakeTimeout, and every failure backs off as a refusal does.
  std::chrono::milliseconds initialBackoff{500};
  std::chrono::milliseconds maxBackoff{15000};
  double jitter = 0.2;
  std::chrono::milliseconds unansweredTry{1000};
  // For the refusals' back-off, a connection that ends sooner than this after
  // its handshake counts as a failed try: against a telescope that accepts each
  // connection and drops it at once they go on growing. One that lasts longer
  // starts them again from initialBackoff. (LinkEvent::attempt counts from 1
  // after every drop.)
  std::chrono::milliseconds heldAfter{5000};
};

class KOLVI_EXPORT ReconnectingClient {
 public:
  // `url` is dialled as Client::ConnectURL dials it.
  ReconnectingClient(std::string clientID, uint32_t deviceID, std::string url,
                     ReconnectOptions options = {}, LinkEventCallback onEvent = {});
  // Closes, and waits until its last event has been told. Not from a callback.
  ~ReconnectingClient();

  ReconnectingClient(const ReconnectingClient&) = delete;
  ReconnectingClient& operator=(const ReconnectingClient&) = delete;

  // Starts the supervision: the first try goes out at once. Once only; after
  // Close it does nothing. Should the client's io thread not start (the system is
  // out of threads), the client is closed at once, with a Closed event (on the
  // caller's thread) that says why.
  void Start();

  // Waits until a connection is open, at most `timeout`; whether one is. False at
  // once after Close. On a thread of the client's runtime it does not wait.
  bool WaitConnected(std::chrono::milliseconds timeout);

  // Client::Send, after waiting for the link (at most `timeout` in all) when it
  // is down. A request waiting when the link drops ends at once with Closed: it
  // may or may not have reached the telescope. Replies are never paired across
  // connections.
  std::expected<Packet, Error> Send(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                    std::chrono::milliseconds timeout, std::stop_token stop = {});

  // Client::SendAsync on the connection that is open; while the link is down it
  // fails at once with NotConnected (nothing is queued for later).
  std::expected<void, Error> SendAsync(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                       std::chrono::milliseconds timeout, ReplyCallback done,
                                       std::stop_token stop = {});

  // A subscription that lives across reconnects, in the mode it was made with
  // (a Wait queue holds each connection's reader in turn); its gaps() counts the
  // drops it saw, where they happened in its order.
  SubscriberQueue Subscribe(SubscribeOptions options);

  LinkState State() const;

  // The time since anything was last heard from the telescope on any of this
  // client's connections (a packet, a ping or a pong, a handshake's answer), so
  // that the wait can be shown while the link is down; 0 if nothing ever was.
  // From any thread.
  std::chrono::milliseconds SinceHeard() const;

  // Ends a try in progress at once, ends every waiting request and closes every
  // subscription; the last event is Closed, told before this returns (but on a
  // thread of the client's runtime, see above). From any thread; later calls do
  // nothing.
  void Close();

  // The connection underneath, for what this class does not wrap.
  Client& Underlying() { return client_; }

 private:
  // The supervision's steps, on the client's io thread.
  void dial();
  void dialed(std::expected<void, Error> opened);
  void ended(const Error& why);
  void waitThenDial(DownCause cause);
  std::chrono::milliseconds unansweredWait();
  bool shortTries() const { return options_.unansweredTry.count() > 0; }
  void finish();
  bool closing() const;
  void emit(LinkEvent event);
  std::chrono::milliseconds backoff(unsigned attempt);

  const std::string url_;
  const ReconnectOptions options_;
  const LinkEventCallback onEvent_;
  Client client_;

  mutable std::mutex mu_;
  std::condition_variable_any changed_;  // state_ or closing_
  LinkState state_ = LinkState::Connecting;
  bool started_ = false;
  bool closing_ = false;
  bool closedTold_ = false;  // the Closed event has been told
  std::mt19937_64 random_;

  // Touched on the io thread only.
  unsigned attempt_ = 1;  // the events' count: since the link was last up
  unsigned tries_ = 1;    // the waits' count: since the link last held (heldAfter)
  uint64_t drops_ = 0;
  bool wasUp_ = false;
  bool up_ = false;  // a connection of ours is open: its end is ours to tell
  std::chrono::steady_clock::time_point downSince_{};
  std::chrono::steady_clock::time_point upSince_{};
  std::chrono::steady_clock::time_point tryStart_{};        // of the last try
  std::chrono::steady_clock::time_point heardBeforeTry_{};  // LastHeard as it began
};

}  // namespace kolvi::transport
