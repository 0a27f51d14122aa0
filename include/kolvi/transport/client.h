#pragma once
// One WebSocket connection to the telescope's control service at a time.
//
// Requests are matched to replies by command number alone (the envelope has no
// sequence number). One reader per connection decodes every incoming packet once
// and hands it, read-only, to the request waiting for its command number and to
// every subscriber queue that wants it.
//
// Threads. A client runs on its runtime (ClientOptions::runtime): a thread of its
// own, started at its first Connect and kept for every later connection, or the
// threads of a Runtime it shares with other clients. The reader, the writes, the
// timers and every callback (DropObserver, SendAsync's, SendFrameAsync's) run
// there, one at a time for one client ("the io thread" below: whichever thread of
// the runtime runs the client's handler). Every call may be made from any thread,
// and at the same time as any other call, with these limits:
// - SetDebug comes before Connect.
// - The blocking calls (Connect, ConnectURL, Send, SendNotify, SendFrame) made on
//   a thread of the client's runtime fail at once with WouldBlock: from the
//   client's own callback, the thread they would wait for is the one they run on;
//   from a callback of another client on the same runtime, they would hold a
//   thread that the callbacks they wait for may need. SendAsync, SendFrameAsync,
//   Subscribe, Close and the queries work from any callback.
// - A callback does not wait on a FullQueue::Wait subscription (Pop, PopFor): a
//   full one holds the reader until it is drained (subscription.h says what
//   waits meanwhile).
// - The client is not destroyed from inside a callback, its own or that of
//   another client on its runtime. Destroying it while other threads wait in
//   Connect, ConnectURL, Send or SendNotify is safe: it closes the connection,
//   which ends those calls at once (Closed), and waits for them to return. Any
//   other call must have returned before destruction starts.
//
// Requests for one command number at once are paired with the replies by order:
// the first reply goes to the oldest request still waiting. A request that timed
// out or was cancelled has left the queue, so a reply that comes after its request
// gave up is taken by the oldest request still waiting for that command number,
// if there is one (nothing can tell it apart), and otherwise reaches the
// subscribers only. Requests for different command numbers are independent.
//
// Close. After any Close returns, no callback of this client runs or will run
// (every handler of the client on its runtime has ended), except a Close called
// on a thread of the client's runtime: from the client's own callback it returns
// at once (the callback is still running) and lets the callback end; from a
// callback of another client on the same runtime it returns at once too, and the
// client's last handlers (the requests' Closed, among them) run after it, on the
// runtime. Close is final: the client does not connect again.
//
// A connection that ended by itself (the peer or the network ended it) may be
// followed by a new Connect on the same client, with its own reader, waiters and
// Ended(); subscriptions carry over and count the gap.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "kolvi/common/error.h"
#include "kolvi/common/export.h"
#include "kolvi/transport/packet.h"
#include "kolvi/transport/runtime.h"
#include "kolvi/transport/subscription.h"

namespace kolvi::transport {

inline constexpr uint16_t WsPort = 9900;

// Time allowed for the name lookup, the TCP connect and the WebSocket handshake
// together.
inline constexpr std::chrono::seconds HandshakeTimeout{10};
// Time allowed for the closing handshake that a peer's close frame starts: past
// it, the link ends whatever the peer does.
inline constexpr std::chrono::seconds ClosingTimeout{3};
// Time allowed by default for a SendNotify's write.
inline constexpr std::chrono::seconds WriteTimeout{10};
// The bytes that may wait to be written, by default: the telescope's requests
// are a few hundred bytes, so this is thousands of them.
inline constexpr size_t DefaultMaxQueuedWriteBytes = size_t{4} << 20;

// The settings of a client, each with today's default.
struct ClientOptions {
  // The name lookup, the TCP connect and the WebSocket handshake together.
  std::chrono::milliseconds handshakeTimeout = HandshakeTimeout;
  // The closing handshake that a peer's close frame starts.
  std::chrono::milliseconds closingTimeout = ClosingTimeout;
  // Bytes of requests queued for writing, the one being written included. A write
  // that would pass it fails at once with QueueFull, unless nothing is queued (a
  // single request of any size goes out).
  size_t maxQueuedWriteBytes = DefaultMaxQueuedWriteBytes;
  // The longest message accepted from the peer; a longer one ends the connection.
  // 0 accepts any length, as the telescope's own client does.
  uint64_t maxMessageBytes = 0;
  // Liveness. When nothing has arrived for pingInterval, a WebSocket ping goes
  // out; when nothing at all (a pong, a ping, data) has arrived for
  // deadLinkTimeout, the connection ends with a Timeout. Once in a silence it is
  // given a second deadLinkTimeout: when TCP had to resend our pings during it
  // (the network lost them) and its last resend is acknowledged (the network is
  // back, and the telescope's data waits only for its TCP's next resend, whose
  // waits doubled while it was away). 0 turns either off; off
  // by default, so a quiet link lasts forever. While a full FullQueue::Wait
  // subscription holds the reader, both stop, and count again from when it goes
  // on: a slow consumer is not a dead link.
  std::chrono::milliseconds pingInterval{0};
  std::chrono::milliseconds deadLinkTimeout{0};
  // A refused upgrade's error names the HTTP status ("the server declined the
  // WebSocket upgrade: HTTP 403 Forbidden") instead of the WebSocket layer's own
  // text; its code is upgrade_declined either way. Off by default, so that the
  // texts programs print stay as they were.
  bool declinedWithStatus = false;
  // Every packet keeps the message it was decoded from, bytes and kind, for
  // PacketFrame (packet.h): a copy of each message's bytes, held as long as the
  // packet is. Off by default, and then it costs nothing.
  bool keepFrames = false;
  // The threads the client runs on, shared with the other clients given the same
  // runtime (kolvi/transport/runtime.h). Null: a thread of the client's own,
  // started at its first Connect and kept for every later connection.
  std::shared_ptr<Runtime> runtime;
};

// Settings that fit a telescope on Wi-Fi for programs that run for hours.
inline ClientOptions LongRunningOptions() {
  ClientOptions o;
  o.pingInterval = std::chrono::seconds(5);
  o.deadLinkTimeout = std::chrono::seconds(15);
  return o;
}

// Told once of a request's end: the reply, or why none will come.
using ReplyCallback = std::function<void(std::expected<Packet, Error>)>;

class Link;
class ReconnectingClient;

class KOLVI_EXPORT Client {
 public:
  Client(std::string clientID, uint32_t deviceID, ClientOptions options = {});
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens ws://ip:9900/?client_id=ID and starts the reader.
  std::expected<void, Error> Connect(std::string_view ip);

  // Opens any ws:// URL (host, optional port, path and query, sent as given) and
  // starts the reader; Connect in its general form. Failures read "ws dial URL: ...".
  // Fails while a connection is open, and after Close without dialling; a Close
  // while it runs ends it at once.
  std::expected<void, Error> ConnectURL(std::string_view url);

  // Sends one request packet and waits for its reply (see the pairing above), at
  // most `timeout` (any length: milliseconds::max() waits forever). Ends at once
  // when the connection ends (Closed) or `stop` is requested (Cancelled).
  std::expected<Packet, Error> Send(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                    std::chrono::milliseconds timeout, std::stop_token stop = {});

  // Send without waiting. When the request is queued, `done` is called exactly
  // once, on the client's io thread, with the reply or the error (Timeout,
  // Closed, WriteFailed, Cancelled), and this returns nothing; when it cannot be
  // queued (not connected, closed, the write queue full, the request does not
  // encode), this returns the error and `done` is never called.
  std::expected<void, Error> SendAsync(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                       std::chrono::milliseconds timeout, ReplyCallback done,
                                       std::stop_token stop = {});

  // Sends one request packet without waiting for any answer; waits at most
  // `timeout` for the write itself. A write that times out before it started is
  // let go and never goes out.
  std::expected<void, Error> SendNotify(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                        std::chrono::milliseconds timeout = WriteTimeout);

  // Writes one message exactly as given, as a text or a binary message: no
  // envelope, and no reply is waited for (what a proxy passes on). The same write
  // queue, order and bound as SendNotify, whose errors it gives; waits at most
  // `timeout` for the write itself.
  std::expected<void, Error> SendFrame(std::string_view bytes, bool text,
                                       std::chrono::milliseconds timeout = WriteTimeout);

  // SendFrame without waiting. When the message is queued, `done` is called
  // exactly once, on the connection's io thread, once it is written or failed,
  // and this returns nothing; when it cannot be queued (not connected, closed, the
  // write queue full), this returns the error and `done` is never called. Works
  // from a callback.
  std::expected<void, Error> SendFrameAsync(std::string bytes, bool text,
                                            std::function<void(std::expected<void, Error>)> done);

  // A new queue that is offered every packet decoded from now on that passes the
  // options' filter, until its last handle is let go or it is closed.
  SubscriberQueue Subscribe(SubscribeOptions options);

  // Subscribe to every packet, 64 deep; `onDrop`, if given, hears of each packet
  // that the full queue refuses.
  SubscriberQueue SubscribeNotifications(DropObserver onDrop = {});

  // Raises the closing signal, ends every waiting request and a Connect in
  // progress, closes every subscription, and closes the network connection at
  // once (no closing handshake). Later calls wait for the first to finish (but in
  // a callback, see above) and do nothing more.
  std::expected<void, Error> Close();

  // Ends the connection in order, so that what was written reaches the peer:
  // the WebSocket closing handshake after every write queued so far, the reads
  // going on until the peer answers it, at most `timeout`; then Close. From a
  // callback it is Close. A full FullQueue::Wait subscription holds those reads
  // as any other: the answer is read once it is drained, else the time-out ends it.
  std::expected<void, Error> Finish(std::chrono::milliseconds timeout = ClosingTimeout);

  // True from a successful Connect until Close or the end of the connection.
  bool IsConnected() const;

  // Becomes ready once, when the connection that is open (or the next one to
  // open) ends, with the reason: "connection closed" after Close, "connection
  // closed: CAUSE" when the peer or the network ended it. Close before any
  // connection readies it too.
  std::shared_future<Error> Ended() const;

  // Debug lines ("[WS] ...") on standard error; set before Connect.
  void SetDebug(bool on);
  bool Debug() const;

  const ClientOptions& Options() const;

 private:
  friend class ReconnectingClient;  // supervises on the link's own thread
  std::unique_ptr<Link> link_;
};

}  // namespace kolvi::transport
