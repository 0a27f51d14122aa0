#pragma once
// The network side of a Link, shared by the files of the link (link.cpp, the
// life cycle; link_dial.cpp; link_reader.cpp; link_writes.cpp; link_liveness.cpp).
// Beast streams are not thread-safe, so the stream is touched only on the
// connection's io thread: the dial, the reads, the writes, the timers and the
// close run there. Private to the library.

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

namespace kolvi::transport {

using tcp = net::ip::tcp;
// On the io_context's own executor type: the polymorphic default is copied and
// destroyed by every operation's work guard, several times per message.
using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;
using LinkStream = websocket::stream<ReadAhead<Socket>>;
using Clock = std::chrono::steady_clock;

// The most that one read of a message takes.
inline constexpr size_t kReadChunk = size_t{64} * 1024;
// A message longer than one read is gathered in a buffer, which is let go after a
// message longer than this rather than kept for the rest of the connection.
inline constexpr size_t kLongestKept = size_t{64} * 1024;

template <typename... Args>
void debugLine(bool on, fmt::format_string<Args...> format, Args&&... args) {
  if (on) log::Printf(format, std::forward<Args>(args)...);
}

inline bool onThread(const std::thread& t) { return t.get_id() == std::this_thread::get_id(); }

inline Error closedError() { return Error("connection closed", ErrorKind::Closed); }

inline Error wouldBlock(std::string_view call) {
  return Error(fmt::format("{} from a callback of the connection: it would wait for the thread "
                           "it runs on (SendAsync does not wait)",
                           call),
               ErrorKind::WouldBlock);
}

// The link whose connection's io thread this is, on that thread.
extern thread_local const void* ioThreadOf;

// A name lookup on a thread of its own. getaddrinfo cannot be cancelled, so one
// that outlives its budget (or a Close) is abandoned: nobody waits for it, and
// its thread ends whenever the lookup does.
struct Lookup {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  bool abandoned = false;
  beast::error_code ec;
  std::vector<tcp::endpoint> endpoints;

  void abandon() {
    {
      std::lock_guard lock(m);
      abandoned = true;
    }
    cv.notify_all();
  }
};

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

struct Link::Connection {
  Connection(const ClientOptions& options, uint64_t epoch) : options(options), epoch(epoch) {}

  const ClientOptions& options;
  const uint64_t epoch;  // which of the link's connections this is
  std::shared_ptr<EndSignal> end;

  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  LinkStream ws{ioc};
  bool cancelled = false;  // Close came; the dial gives up at its next step
  bool dialed = false;     // the dial's last step has ended, one way or the other
  std::string declined;    // a refused upgrade's status, when the options ask for it
  bool dialTimedOut = false;
  // Armed by a peer's close frame. The WebSocket layer answers it and then waits
  // for the peer to close TCP, with no time-out of its own: this one bounds it.
  net::steady_timer closingTimer{ioc};
  bool closingTimedOut = false;
  // Liveness: when anything last arrived, and when the last ping went out.
  net::steady_timer liveTimer{ioc};
  Clock::time_point lastHeard{};
  Clock::time_point lastPing{};
  bool deadLink = false;
  // A full Wait queue holds the packet last read; no read is in progress.
  bool paused = false;
  // Posts resumeReader, from a consumer that made room; set before the first read.
  Dispatcher::ResumeHook resume;
  // One read's worth of a message; a message that fits is delivered from here.
  std::unique_ptr<char[]> chunk = std::make_unique<char[]>(kReadChunk);
  std::string gathered;  // the reads so far of a longer message
  std::thread thread;
  std::mutex joinMu;

  // Writes are queued so that two are never in flight at once; each is told how
  // it ended, on the io thread.
  using WriteDone = std::function<void(std::expected<void, Error>)>;
  struct Write {
    std::shared_ptr<WriteTicket> ticket;
    std::string bytes;
    WriteDone done;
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

  // Guards `stopping`: nothing is posted once the io thread may have ended, or the
  // poster would wait for a handler that never runs.
  std::mutex postMu;
  bool stopping = false;
  std::optional<Error> stoppedBy;  // the stream's end, when that stopped the posting
  std::shared_ptr<Lookup> lookup;  // guarded by the client's mu_

  // Told of an exception that escaped a handler: the connection ends with it.
  std::function<void(Error)> onException;

  Socket& socket() { return ws.next_layer().next_layer(); }

  // Starts the io thread; `owner` marks it as the link's.
  std::expected<void, Error> start(const void* owner);

  // Runs the handlers until nothing is left to do. Between them the thread sleeps
  // in the kernel, after a short spin only while what it waited for has been
  // coming within microseconds (a request's write, its reply).
  void run();

  // Posts the handler to the io thread unless the connection is being stopped.
  template <typename F>
  bool submit(F&& handler) {
    std::lock_guard lock(postMu);
    if (stopping) return false;
    net::post(ioc, std::forward<F>(handler));
    return true;
  }

  // Refuses every later post and lets the io thread end once what is pending has
  // completed. `why`, when given, is what a refused write reports.
  void stopPosting(std::optional<Error> why = std::nullopt);

  // Why a write that could not be posted was refused.
  Error refusal();

  // Waits for the io thread's end; from that thread itself, does nothing.
  void join();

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
  void queueWrite(std::shared_ptr<WriteTicket> ticket, std::string bytes, WriteDone done);

  // Runs the queued writes front to back, one at a time, on the io thread.
  void pumpWrites();

  // Connects to the first endpoint that answers and shakes hands. The caller keeps
  // the deadline (see timeOutDial); a timer here would outlive the dial in the
  // reactor and wake the io thread once more at its expiry.
  net::awaitable<beast::error_code> dial(std::vector<tcp::endpoint> endpoints,
                                         std::string hostHeader, std::string target);

  // The dial's deadline passed: closed, not cancelled, so that no further
  // endpoint is tried.
  void timeOutDial();

  void startClosingTimer();

  ~Connection();
};

}  // namespace kolvi::transport
