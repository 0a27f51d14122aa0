#pragma once
// The network side of a Link, shared by the files of the link (link.cpp, the
// life cycle; link_dial.cpp; link_reader.cpp; link_writes.cpp; link_liveness.cpp).
// Beast streams are not thread-safe, so the stream is touched only on the link's
// strand (the io thread, below): the dial, the reads, the writes, the timers and
// the close run there. Every handler holds the connection, so that it lives
// until the last of them has run. Private to the library.

#include <fmt/core.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kolvi/common/asio.h"
#include "kolvi/common/logger.h"
#include "kolvi/transport/link.h"
#include "kolvi/transport/read_ahead.h"
#include "kolvi/transport/tcp_path.h"

namespace kolvi::transport {

using tcp = net::ip::tcp;
// On the strand's own executor type: the polymorphic default is copied and
// destroyed by every operation's work guard, several times per message.
using Socket = net::basic_stream_socket<tcp, Strand>;
using LinkStream = websocket::stream<ReadAhead<Socket>>;

// The most that one read of a message takes.
inline constexpr size_t kReadChunk = size_t{64} * 1024;
// A message longer than one read is gathered in a buffer, which is let go after a
// message longer than this rather than kept for the rest of the connection.
inline constexpr size_t kLongestKept = size_t{64} * 1024;

template <typename... Args>
void debugLine(bool on, fmt::format_string<Args...> format, Args&&... args) {
  if (on) log::Printf(format, std::forward<Args>(args)...);
}

inline Error closedError() { return Error("connection closed", ErrorKind::Closed); }
inline Error notConnected() {
  return Error("ws write", Error("not connected"), ErrorKind::NotConnected);
}
inline Error writeAfterClose() { return Error("ws write", closedError(), ErrorKind::Closed); }

// Becomes ready once, with why a connection ended.
struct Link::EndSignal {
  std::promise<Error> promise;
  std::shared_future<Error> future = promise.get_future().share();
  std::atomic<bool> raised{false};

  void raise(const Error& why) {
    if (!raised.exchange(true)) promise.set_value(why);
  }
};

// A write's bytes in the queue's count. Settled once: when the write ends, or when
// its caller gives up on it first (a write given up before it started never goes
// out).
struct Link::WriteTicket {
  size_t size = 0;
  std::atomic<bool> settled{false};
};

struct Link::Connection : std::enable_shared_from_this<Connection> {
  Connection(const ClientOptions& options, uint64_t epoch, const Strand& strand, Pending& pending)
      : token(pending), options(options), epoch(epoch), strand(strand) {}

  Pending::Token token;  // first, so that it goes last

  const ClientOptions& options;
  const uint64_t epoch;  // which of the link's connections this is
  std::shared_ptr<EndSignal> end;

  Strand strand;
  LinkStream ws{strand};
  bool cancelled = false;  // Close came; the dial gives up at its next step
  bool dialed = false;     // the dial's last step has ended, one way or the other
  std::string declined;    // a refused upgrade's status, when the options ask for it
  bool dialTimedOut = false;
  // The TCP connect's own bound (0: none but the dial's), and its timer.
  std::chrono::milliseconds connectWithin{0};
  Timer connectTimer{strand};
  bool connectOver = false;
  bool dialEnded = false;  // told to the dial's caller
  bool resolving = false;  // the name lookup runs; the dial waits for it
  Timer dialTimer{strand};
  DialDone dialDone;
  std::string dialURL;  // as given, for the dial's errors
  // Armed by a peer's close frame. The WebSocket layer answers it and then waits
  // for the peer to close TCP, with no time-out of its own: this one bounds it.
  Timer closingTimer{strand};
  bool closingTimedOut = false;
  // Liveness: when anything last arrived, and when the last ping went out.
  Timer liveTimer{strand};
  Clock::time_point lastHeard{};
  // The link's LastHeard, when it keeps one (else null).
  std::atomic<Clock::rep>* heardAt = nullptr;
  void heard(Clock::time_point now) {
    lastHeard = now;
    if (heardAt) heardAt->store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  Clock::time_point lastPing{};
  bool pinging = false;  // a ping is queued or being written
  // The TCP path when the current silence's first ping went out, and the silence
  // (its lastHeard) given a second dead-link time because the network came back
  // (tcp_path.h).
  TcpPath pathAtFirstPing;
  Clock::time_point graceFor{};
  bool deadLink = false;
  std::chrono::milliseconds deadAfter{0};  // the silence that ended it
  // A full Wait queue holds the packet last read; no read is in progress.
  bool paused = false;
  // Posts resumeReader, from a consumer that made room; set before the first read.
  Dispatcher::ResumeHook resume;
  // One read's worth of a message; a message that fits is delivered from here.
  // Not cleared: a page of it is touched only once a read has reached it, so a
  // quiet connection with small messages keeps one page of it resident.
  std::unique_ptr<char[]> chunk = std::make_unique_for_overwrite<char[]>(kReadChunk);
  std::string gathered;  // the reads so far of a longer message

  // Writes are queued so that two are never in flight at once; each is told how
  // it ended, on the io thread.
  using WriteDone = std::function<void(std::expected<void, Error>)>;
  struct Write {
    std::shared_ptr<WriteTicket> ticket;
    std::string bytes;
    WriteDone done;
    bool text = false;  // SendFrame's text message; every request is binary
  };
  std::deque<Write> writes;
  bool writing = false;  // the front one is in flight
  std::atomic<size_t> queuedBytes{0};
  // Why the stream ended, once it has: every later write is refused with it.
  std::optional<Error> ended;
  // Set by the peer's close frame: nothing more will come, and nothing more goes.
  std::optional<Error> peerClosing;
  std::function<void()> onCloseFrame;
  // Finish: the closing handshake starts once the queued writes are out.
  bool closeWhenWritten = false;

  // Guards `stopping`: nothing is posted once the connection has ended, so that a
  // write after the end is refused at once with its cause.
  std::mutex postMu;
  bool stopping = false;
  std::optional<Error> stoppedBy;  // the stream's end, when that stopped the posting

  Socket& socket() { return ws.next_layer().next_layer(); }

  // Posts the handler to the strand unless the connection is being stopped; it
  // holds the connection until it has run.
  template <typename F>
  bool submit(F&& handler) {
    std::lock_guard lock(postMu);
    if (stopping) return false;
    net::post(strand, [self = shared_from_this(), h = std::forward<F>(handler)]() mutable { h(); });
    return true;
  }

  // Refuses every later post. `why`, when given, is what a refused write reports.
  void stopPosting(std::optional<Error> why = std::nullopt);

  // Why a write that could not be posted was refused.
  Error refusal();

  // Closes the socket at once; what is pending on it fails. On the io thread.
  beast::error_code shut();

  // Sends the close frame after what is queued. The peer answers it once it has
  // read all that came before, and the reader, which goes on meanwhile (so that
  // nothing unread makes the kernel answer with a reset), ends on that answer.
  void finishAfterWrites();
  void startClose();

  // Close's step on the io thread: a dial not yet started gives up too.
  beast::error_code cancel();

  // Counts the bytes into the queue, or refuses them when the queue is full.
  std::expected<std::shared_ptr<WriteTicket>, Error> reserve(size_t size);

  // Takes the ticket's bytes out of the count, once.
  bool settle(WriteTicket& ticket);

  // The caller no longer wants the write: if it has not started it never will,
  // and its bytes are let go now. From any thread.
  void giveUp(const std::shared_ptr<WriteTicket>& ticket);

  // Lets go of the queued writes that were given up, but the one in flight.
  void purge();

  // On the io thread.
  void queueWrite(std::shared_ptr<WriteTicket> ticket, std::string bytes, WriteDone done,
                  bool text = false);

  // Runs the queued writes front to back, one at a time, on the io thread.
  void pumpWrites();

  // Connects to the first endpoint that answers and shakes hands. The caller keeps
  // the deadline (see timeOutDial).
  net::awaitable<beast::error_code> dial(std::vector<tcp::endpoint> endpoints,
                                         std::string hostHeader, std::string target);

  // The dial's deadline passed: closed, not cancelled, so that no further
  // endpoint is tried. Whether the dial was still going.
  bool timeOutDial();

  void startClosingTimer();

  ~Connection();
};

}  // namespace kolvi::transport
