#include "kolvi/transport/link.h"

#include <fmt/core.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "kolvi/common/adaptive_spin.h"
#include "kolvi/common/asio.h"
#include "kolvi/common/deadline.h"
#include "kolvi/common/logger.h"
#include "kolvi/transport/address.h"
#include "kolvi/transport/envelope.h"
#include "kolvi/transport/read_ahead.h"
#include "kolvi/transport/ws_url.h"

namespace kolvi::transport {

using tcp = net::ip::tcp;
// On the io_context's own executor type: the polymorphic default is copied and
// destroyed by every operation's work guard, several times per message.
using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;
using LinkStream = websocket::stream<ReadAhead<Socket>>;
using Clock = std::chrono::steady_clock;

namespace {

// The most that one read of a message takes.
constexpr size_t kReadChunk = size_t{64} * 1024;
// A message longer than one read is gathered in a buffer, which is let go after a
// message longer than this rather than kept for the rest of the connection.
constexpr size_t kLongestKept = size_t{64} * 1024;

template <typename... Args>
void debugLine(bool on, fmt::format_string<Args...> format, Args&&... args) {
  if (on) log::Printf(format, std::forward<Args>(args)...);
}

bool onThread(const std::thread& t) { return t.get_id() == std::this_thread::get_id(); }

Error closedError() { return Error("connection closed", ErrorKind::Closed); }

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

}  // namespace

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

namespace {

// The link whose connection's io thread this is, on that thread.
thread_local const void* ioThreadOf = nullptr;

}  // namespace

// The network side. Beast streams are not thread-safe, so the stream is touched
// only on the io thread: the dial, the reads, the writes, the timers and the close
// run there.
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
  std::expected<void, Error> start(const void* owner) {
    try {
      thread = std::thread([this, owner] {
        ioThreadOf = owner;
        // An exception that escapes a handler ends the connection, never the
        // process; what is still pending then completes as usual.
        while (true) {
          try {
            run();
            return;
          } catch (const std::exception& e) {
            onException(Error(fmt::format("exception on the connection's thread: {}", e.what())));
          } catch (...) {
            onException(Error("exception on the connection's thread"));
          }
        }
      });
    } catch (const std::system_error& e) {
      return std::unexpected(Error(fmt::format("start the connection's thread: {}", e.what()),
                                   e.code(), ErrorKind::DialFailed));
    }
    return {};
  }

  // Runs the handlers until nothing is left to do. Between them the thread sleeps
  // in the kernel, after a short spin only while what it waited for has been
  // coming within microseconds (a request's write, its reply).
  void run() {
    AdaptiveSpin spin;
    while (true) {
      if (ioc.poll() > 0) continue;
      if (ioc.stopped()) return;  // out of work
      auto start = Clock::now();
      if (!spin.Spin([this] { return ioc.poll() > 0 || ioc.stopped(); }) && ioc.run_one() == 0) {
        return;
      }
      spin.Record(Clock::now() - start);
    }
  }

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
  void stopPosting(std::optional<Error> why = std::nullopt) {
    std::lock_guard lock(postMu);
    if (stopping) return;
    stopping = true;
    stoppedBy = std::move(why);
    work.reset();
  }

  // Why a write that could not be posted was refused.
  Error refusal() {
    std::lock_guard lock(postMu);
    if (stoppedBy) return Error("ws write", *stoppedBy, ErrorKind::Closed);
    return Error("ws write", Error("use of closed network connection"), ErrorKind::Closed);
  }

  // Waits for the io thread's end; from that thread itself, does nothing.
  void join() {
    std::lock_guard lock(joinMu);
    if (thread.joinable() && !onThread(thread)) thread.join();
  }

  // Closes the socket at once; what is pending on it fails. On the io thread.
  beast::error_code shut() {
    beast::error_code ignored, ec;
    closingTimer.cancel();
    liveTimer.cancel();
    if (socket().is_open()) {
      socket().shutdown(Socket::shutdown_both, ignored);
      socket().close(ec);
    }
    return ec;
  }

  // Sends the close frame after what is queued. The peer answers it once it has
  // read all that came before, and the reader, which goes on meanwhile (so that
  // nothing unread makes the kernel answer with a reset), ends on that answer.
  void finishAfterWrites() {
    closeWhenWritten = true;
    pumpWrites();
  }
  void startClose() {
    closeWhenWritten = false;
    if (ended || peerClosing) return;
    ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
  }

  // Close's step on the io thread: a dial not yet started gives up too.
  beast::error_code cancel() {
    cancelled = true;
    return shut();
  }

  // Counts the bytes into the queue, or refuses them when the queue is full.
  std::expected<std::shared_ptr<WriteTicket>, Error> reserve(size_t size) {
    size_t queued = queuedBytes.load(std::memory_order_relaxed);
    do {
      if (queued > 0 && queued + size > options.maxQueuedWriteBytes) {
        return std::unexpected(
            Error("ws write",
                  Error(fmt::format("write queue full ({} bytes queued, at most {})", queued,
                                    options.maxQueuedWriteBytes)),
                  ErrorKind::QueueFull));
      }
    } while (!queuedBytes.compare_exchange_weak(queued, queued + size, std::memory_order_relaxed));
    auto ticket = std::make_shared<WriteTicket>();
    ticket->size = size;
    return ticket;
  }

  // Takes the ticket's bytes out of the count, once.
  bool settle(WriteTicket& ticket) {
    if (ticket.settled.exchange(true)) return false;
    queuedBytes.fetch_sub(ticket.size, std::memory_order_relaxed);
    return true;
  }

  // The caller no longer wants the write: if it has not started it never will,
  // and its bytes are let go now. From any thread.
  void giveUp(const std::shared_ptr<WriteTicket>& ticket) {
    if (settle(*ticket)) submit([this] { purge(); });
  }

  // Lets go of the queued writes that were given up, but the one in flight.
  void purge() {
    auto keep = writing && !writes.empty() ? writes.begin() + 1 : writes.begin();
    writes.erase(
        std::remove_if(keep, writes.end(), [](const Write& w) { return w.ticket->settled.load(); }),
        writes.end());
  }

  // On the io thread.
  void queueWrite(std::shared_ptr<WriteTicket> ticket, std::string bytes, WriteDone done,
                  bool text = false) {
    if (ticket->settled) return;  // given up before it was queued
    writes.push_back({std::move(ticket), std::move(bytes), std::move(done), text});
    pumpWrites();
  }

  // Runs the queued writes front to back, one at a time, on the io thread.
  void pumpWrites() {
    if (writing) return;
    while (!writes.empty() && writes.front().ticket->settled) writes.pop_front();
    if (writes.empty()) {
      if (closeWhenWritten) startClose();
      return;
    }
    if (const auto& over = ended ? ended : peerClosing) {
      for (auto& w : writes) {
        settle(*w.ticket);
        w.done(std::unexpected(Error("ws write", *over, ErrorKind::Closed)));
      }
      writes.clear();
      return;
    }
    writing = true;
    ws.binary(!writes.front().text);
    ws.async_write(net::buffer(writes.front().bytes), [this](beast::error_code ec, size_t) {
      writing = false;
      Write w = std::move(writes.front());
      writes.pop_front();
      settle(*w.ticket);
      if (ec) {
        w.done(std::unexpected(Error::Wrap("ws write", ec, ErrorKind::WriteFailed)));
      } else {
        w.done({});
      }
      pumpWrites();
    });
  }

  // Connects to the first endpoint that answers and shakes hands. The caller keeps
  // the deadline (see timeOutDial); a timer here would outlive the dial in the
  // reactor and wake the io thread once more at its expiry.
  net::awaitable<beast::error_code> dial(std::vector<tcp::endpoint> endpoints,
                                         std::string hostHeader, std::string target) {
    if (cancelled) co_return net::error::operation_aborted;
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = websocket::stream_base::none();
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws.set_option(opt);

    beast::error_code ec;
    // The connect below opens the socket itself, but tells a failure to open it
    // (EMFILE) as "Operation canceled", as it does a socket closed under it: one
    // opened here first says why. The connect closes it and opens its own.
    if (socket().open(endpoints.front().protocol(), ec); ec) {
      dialed = true;
      co_return ec;
    }
    co_await net::async_connect(socket(), endpoints, net::redirect_error(net::use_awaitable, ec));
    if (!ec && cancelled) ec = net::error::operation_aborted;
    if (!ec) {
      // Requests are small and each waits for its reply: never hold one back.
      socket().set_option(tcp::no_delay(true), ec);
      websocket::response_type response;
      co_await ws.async_handshake(response, hostHeader, target,
                                  net::redirect_error(net::use_awaitable, ec));
      if (ec == websocket::error::upgrade_declined && options.declinedWithStatus) {
        declined = "the server declined the WebSocket upgrade: HTTP " +
                   std::to_string(response.result_int());
        beast::string_view reason = response.reason();
        // The peer's text, shown only as printable characters and only so much.
        if (!reason.empty()) declined += ' ';
        for (char ch : reason.substr(0, 80)) {
          auto u = static_cast<unsigned char>(ch);
          declined += u < 0x20 || u == 0x7f ? '?' : ch;
        }
      }
    }
    dialed = true;
    if (ec) co_return dialTimedOut ? beast::error::timeout : ec;
    if (cancelled) co_return net::error::operation_aborted;
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      lastHeard = Clock::now();  // a ping or a pong shows the peer is there
      if (kind != websocket::frame_type::close) return;
      onCloseFrame();
      startClosingTimer();
    });
    co_return beast::error_code();
  }

  // The dial's deadline passed: closed, not cancelled, so that no further
  // endpoint is tried.
  void timeOutDial() {
    if (dialed) return;  // just in time
    dialTimedOut = true;
    beast::error_code ignored;
    socket().close(ignored);
  }

  void startClosingTimer() {
    closingTimer.expires_after(options.closingTimeout);
    closingTimer.async_wait([this](beast::error_code ec) {
      if (ec) return;
      closingTimedOut = true;
      shut();
    });
  }

  ~Connection() {
    stopPosting();
    join();
  }
};

Link::Call::Call(Link& link) : link_(link) {
  std::lock_guard lock(link_.callsMu_);
  ++link_.calls_;
}

Link::Call::~Call() {
  std::lock_guard lock(link_.callsMu_);
  if (--link_.calls_ == 0) link_.callsDone_.notify_all();
}

Link::Link(std::string clientID, uint32_t deviceID, ClientOptions options)
    : clientID_(std::move(clientID)),
      deviceID_(deviceID),
      options_(options),
      end_(std::make_shared<EndSignal>()) {
  dispatcher_.KeepFrames(options_.keepFrames);
}

Link::~Link() {
  // Closing only fails by returning an error; what could still throw (a lock or a
  // thread join failing) must not leave a destructor.
  try {
    (void)Close();
    // The calls still running were ended by Close; they only have to return.
    {
      std::unique_lock lock(callsMu_);
      callsDone_.wait(lock, [this] { return calls_ == 0; });
    }
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(mu_);
      c = std::move(conn_);
    }
    if (c) c->join();
  } catch (const std::exception& e) {
    log::Printf("[WS] close failed: {}", e.what());
  }
}

bool Link::onIoThread() const { return ioThreadOf == this; }

namespace {

Error wouldBlock(std::string_view call) {
  return Error(fmt::format("{} from a callback of the connection: it would wait for the thread "
                           "it runs on (SendAsync does not wait)",
                           call),
               ErrorKind::WouldBlock);
}

}  // namespace

std::expected<void, Error> Link::Connect(std::string_view ip) {
  auto host = UrlHost(ip);
  if (!host) {
    return std::unexpected(
        Error(fmt::format("ws dial ws://{}:{}/?client_id={}", ip, WsPort, clientID_),
              std::move(host.error())));
  }
  return ConnectURL(fmt::format("ws://{}:{}/?client_id={}", *host, WsPort, clientID_));
}

std::expected<void, Error> Link::ConnectURL(std::string_view url) {
  auto fail = [&url](Error cause) {
    ErrorKind kind = cause.kind() == ErrorKind::None ? ErrorKind::DialFailed : ErrorKind::None;
    return std::unexpected(Error(fmt::format("ws dial {}", url), std::move(cause), kind));
  };
  if (onIoThread()) return fail(wouldBlock("Connect"));
  Call call(*this);
  auto parsed = ParseWsUrl(url);
  if (!parsed) return fail(std::move(parsed.error()));

  // A connection that ended by itself makes way for this one: its io thread has
  // delivered all it will, and is let go before anything of the new one runs.
  std::shared_ptr<Connection> previous;
  uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    if (done_) return fail(closedError());
    if (conn_ && (!opened_ || connected_)) return fail(Error("already connected"));
    previous = std::exchange(conn_, nullptr);
    opened_ = false;
    epoch = ++epochs_;
  }
  if (previous) {
    previous->stopPosting();
    previous->join();
    previous.reset();
  }

  // The connection's io_context and socket take descriptors of their own (an
  // eventfd, an epoll instance, a timerfd): Asio throws when there are none left,
  // and that is a dial that failed, as the socket's own EMFILE is.
  std::shared_ptr<Connection> c;
  try {
    c = std::make_shared<Connection>(options_, epoch);
  } catch (const beast::system_error& e) {
    return fail(Error(fmt::format("start the connection: {}", e.code().message()), e.code()));
  } catch (const std::exception& e) {
    return fail(Error(fmt::format("start the connection: {}", e.what())));
  }
  c->onException = [this, raw = c.get()](Error cause) { readerEnded(*raw, std::move(cause)); };
  c->onCloseFrame = [this, raw = c.get()] {
    // The requests waiting now can get no answer: they end at once, not when the
    // closing handshake does.
    beast::error_code closed = websocket::error::closed;
    raw->peerClosing = Error(closed.message(), closed);
    connected_ = false;
    dispatcher_.FailAll(Error("connection closed", *raw->peerClosing, ErrorKind::Closed));
  };
  // The reader bounds the message itself (maxMessageBytes): the WebSocket layer's
  // own bound starts a closing handshake that waits for the peer, without end.
  c->ws.read_message_max(std::numeric_limits<std::uint64_t>::max());
  c->ws.auto_fragment(false);
  if (auto started = c->start(this); !started) return fail(std::move(started.error()));

  // Undoes the attempt: a later Connect may try again. It takes mu_ itself, and
  // joins the io thread, so it is never called with mu_ held.
  auto abandon = [this, &c](Error cause) {
    c->submit([raw = c.get()] { raw->shut(); });
    c->stopPosting();
    c->join();
    std::lock_guard lock(mu_);
    if (conn_ == c) conn_.reset();
    return done_ ? closedError() : std::move(cause);
  };
  bool lost = false, closed = false;
  {
    std::lock_guard lock(mu_);
    // Close came meanwhile, or another Connect took the place first.
    if (done_ || conn_) {
      lost = true;
      closed = done_;
    } else {
      conn_ = c;
    }
  }
  if (lost) {
    c->stopPosting();
    c->join();
    return fail(closed ? closedError() : Error("already connected"));
  }

  auto deadline = DeadlineAfter(options_.handshakeTimeout);
  std::vector<tcp::endpoint> endpoints;
  std::string name = ResolverHost(parsed->host);
  beast::error_code notAddress;
  net::ip::address address = net::ip::make_address(name, notAddress);
  if (!notAddress) {
    endpoints.emplace_back(address, parsed->port);
  } else {
    auto lookup = std::make_shared<Lookup>();
    bool closing = false;
    {
      std::lock_guard lock(mu_);
      closing = done_;
      if (!closing) c->lookup = lookup;  // Close abandons it from now on
    }
    if (closing) return fail(abandon(closedError()));
    try {
      std::thread([lookup, name, port = std::to_string(parsed->port)] {
        beast::error_code ec;
        std::vector<tcp::endpoint> found;
        // Nothing may leave a detached thread: what the resolver's parts throw is
        // the lookup's failure.
        try {
          net::io_context ctx;
          tcp::resolver resolver(ctx);
          auto results = resolver.resolve(name, port, tcp::resolver::numeric_service, ec);
          for (const auto& r : results) found.push_back(r.endpoint());
        } catch (const beast::system_error& e) {
          ec = e.code();
        } catch (const std::exception&) {
          ec = net::error::no_memory;
        }
        std::lock_guard lock(lookup->m);
        lookup->ec = ec;
        lookup->endpoints = std::move(found);
        lookup->finished = true;
        lookup->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      return fail(
          abandon(Error(fmt::format("start the name lookup's thread: {}", e.what()), e.code())));
    }
    std::unique_lock lock(lookup->m);
    lookup->cv.wait_until(lock, deadline, [&] { return lookup->finished || lookup->abandoned; });
    if (!lookup->finished || lookup->abandoned) {
      lock.unlock();
      beast::error_code timedOut = beast::error::timeout;
      return fail(abandon(Error(timedOut.message(), timedOut)));
    }
    if (lookup->ec) {
      auto ec = lookup->ec;
      lock.unlock();
      return fail(abandon(Error(ec.message(), ec)));
    }
    endpoints = std::move(lookup->endpoints);
  }

  // Shared with the dial, which may end after this call gave up on it.
  auto opened = std::make_shared<std::promise<beast::error_code>>();
  auto result = opened->get_future();
  bool posted = c->submit([raw = c.get(), opened, endpoints = std::move(endpoints),
                           host = parsed->hostHeader, target = parsed->target] {
    net::co_spawn(raw->ioc, raw->dial(endpoints, host, target),
                  [opened](std::exception_ptr e, beast::error_code ec) {
                    if (e) ec = net::error::operation_aborted;
                    opened->set_value(ec);
                  });
  });
  if (!posted) return fail(abandon(closedError()));
  if (result.wait_until(deadline) == std::future_status::timeout) {
    // Past the budget the dial is closed on the io thread; when Close has stopped
    // the posting, it has closed it already.
    c->submit([raw = c.get()] { raw->timeOutDial(); });
  }
  beast::error_code ec = result.get();
  if (ec) return fail(abandon(Error(c->declined.empty() ? ec.message() : c->declined, ec)));

  bool closing = false;
  {
    std::lock_guard lock(mu_);
    closing = done_;
    if (!closing) {
      if (end_->raised) end_ = std::make_shared<EndSignal>();
      c->end = end_;
      opened_ = true;
      connected_ = true;
    }
  }
  if (closing) return fail(abandon(closedError()));
  if (!c->submit([this, raw = c.get(), self = std::weak_ptr<Connection>(c)] {
        startReader(*raw, self);
      })) {
    return fail(closedError());
  }
  return {};
}

std::shared_ptr<Link::Connection> Link::open() const {
  std::lock_guard lock(mu_);
  return opened_ ? conn_ : nullptr;
}

void Link::startReader(Connection& c, std::weak_ptr<Connection> self) {
  // The hook outlives the connection in the queues it armed: it holds it weakly,
  // and posts nothing once the io thread is stopping.
  c.resume = std::make_shared<const std::function<void()>>([this, self = std::move(self)] {
    if (auto conn = self.lock()) conn->submit([this, raw = conn.get()] { resumeReader(*raw); });
  });
  startLiveness(c);
  readLoop(c);
}

void Link::pauseReader(Connection& c) {
  c.paused = true;
  c.liveTimer.cancel();  // waiting for the consumer is not silence from the peer
}

void Link::resumeReader(Connection& c) {
  if (!c.paused || c.ended) return;  // a resume that came late, or twice
  if (!done_) {
    try {
      if (!dispatcher_.Resume(c.resume)) return;  // full again: the next room resumes it
    } catch (const std::exception& e) {
      c.paused = false;
      return readerEnded(c, Error(fmt::format("exception while delivering: {}", e.what())));
    }
  }
  c.paused = false;
  startLiveness(c);  // counted from now
  readLoop(c);       // after Close, ends the reader
}

void Link::readLoop(Connection& c) {
  if (done_) return readerEnded(c, closedError(), false);
  // The message is read piecewise, at most kReadChunk bytes at a time, so that
  // memory grows only with the bytes that arrive. A whole-message read makes room
  // for what the frame header announces, and a peer can announce 2^63 bytes.
  auto onRead = [this, &c](beast::error_code ec, size_t n) {
    if (c.closingTimedOut) {
      beast::error_code timedOut = beast::error::timeout;
      return readerEnded(
          c, Error(fmt::format("no end of the closing handshake after the peer's close frame "
                               "in {} s",
                               std::chrono::duration<double>(c.options.closingTimeout).count()),
                   timedOut));
    }
    if (c.deadLink) {
      beast::error_code timedOut = beast::error::timeout;
      return readerEnded(
          c,
          Error(fmt::format("no answer from the telescope for {} s",
                            std::chrono::duration<double>(c.options.deadLinkTimeout).count()),
                timedOut, ErrorKind::Timeout),
          true, ErrorKind::Timeout);
    }
    if (ec) return readerEnded(c, Error(ec.message(), ec));
    if (c.options.maxMessageBytes > 0 && c.gathered.size() + n > c.options.maxMessageBytes) {
      beast::error_code tooBig = websocket::error::message_too_big;
      return readerEnded(c, Error(tooBig.message(), tooBig));
    }
    if (c.options.deadLinkTimeout.count() > 0 || c.options.pingInterval.count() > 0) {
      c.lastHeard = Clock::now();
    }
    bool delivered = true;
    try {
      if (!c.ws.is_message_done()) {
        c.gathered.append(c.chunk.get(), n);
      } else if (c.gathered.empty()) {
        delivered = dispatcher_.OnMessage(std::string_view(c.chunk.get(), n), debug_, c.epoch,
                                          c.resume, c.ws.got_text());
      } else {
        c.gathered.append(c.chunk.get(), n);
        delivered = dispatcher_.OnMessage(c.gathered, debug_, c.epoch, c.resume, c.ws.got_text());
        if (c.gathered.capacity() > kLongestKept) {
          std::string().swap(c.gathered);
        } else {
          c.gathered.clear();
        }
      }
    } catch (const std::exception& e) {
      return readerEnded(c, Error(fmt::format("exception while delivering: {}", e.what())));
    }
    if (!delivered) return pauseReader(c);
    readLoop(c);
  };
  c.ws.async_read_some(net::buffer(c.chunk.get(), kReadChunk), std::move(onRead));
}

// The liveness timer wakes only when a ping is due or the link would count as
// dead: traffic moves the times it looks at, not the timer, so a busy link costs
// no timer operation per message and an idle one wakes once a ping interval.
void Link::startLiveness(Connection& c) {
  if (c.options.pingInterval.count() <= 0 && c.options.deadLinkTimeout.count() <= 0) return;
  c.lastHeard = c.lastPing = Clock::now();
  onLivenessTimer(c);
}

void Link::onLivenessTimer(Connection& c) {
  if (c.ended || c.peerClosing || c.paused) return;
  const auto now = Clock::now();
  const auto ping = c.options.pingInterval;
  const auto dead = c.options.deadLinkTimeout;
  if (dead.count() > 0 && now - c.lastHeard >= dead) {
    c.deadLink = true;
    c.shut();  // the reader's read fails and ends the connection with the cause
    return;
  }
  auto next = Clock::time_point::max();
  if (ping.count() > 0) {
    auto due = std::max(c.lastHeard, c.lastPing) + ping;
    if (now >= due) {
      c.lastPing = now;
      c.ws.async_ping({}, [](beast::error_code) {});
      due = now + ping;
    }
    next = std::min(next, due);
  }
  if (dead.count() > 0) next = std::min(next, c.lastHeard + dead);
  c.liveTimer.expires_at(next);
  c.liveTimer.async_wait([this, &c](beast::error_code ec) {
    if (!ec) onLivenessTimer(c);
  });
}

void Link::readerEnded(Connection& c, Error cause, bool logIt, ErrorKind endKind) {
  if (c.ended) return;  // the reader's last read, after the end was already made
  c.paused = false;
  dispatcher_.LetGoHeld();  // goes with the connection, as the bytes not yet read
  if (logIt) debugLine(debug_, "[WS] read error: {}", cause.message());
  // After Close the reads end because of it (their own reason is "Operation
  // canceled"): what is refused from now on says the link is closed.
  if (done_) cause = closedError();
  c.ended = cause;
  c.shut();
  c.pumpWrites();  // refuses what is queued; a write in flight fails by itself
  // Nothing more is posted: the io thread ends once what is pending has run, and
  // a later call is refused at once, with the cause.
  c.stopPosting(cause);
  connected_ = false;
  if (done_) {
    dispatcher_.FailAll(closedError());
    if (c.end) c.end->raise(closedError());
    return;
  }
  dispatcher_.FailAll(Error("connection closed", cause, ErrorKind::Closed));
  dispatcher_.MarkGap();
  if (c.end) c.end->raise(Error("connection closed", std::move(cause), endKind));
}

SubscriberQueue Link::Subscribe(SubscribeOptions options) {
  auto queue = dispatcher_.Subscribe(std::move(options));
  if (done_) queue->Close();  // nothing will ever come
  return queue;
}

namespace {

Error notConnected() { return Error("ws write", Error("not connected"), ErrorKind::NotConnected); }
Error writeAfterClose() { return Error("ws write", closedError(), ErrorKind::Closed); }
Error timedOut(uint32_t cmd) {
  return Error(fmt::format("timeout waiting for response to cmd {}", cmd), ErrorKind::Timeout);
}
Error cancelled(uint32_t cmd) {
  return Error(fmt::format("request for cmd {} cancelled", cmd), ErrorKind::Cancelled);
}

}  // namespace

std::expected<std::shared_ptr<Link::WriteTicket>, Error> Link::request(
    const std::shared_ptr<Connection>& c, uint32_t cmd, std::string bytes,
    const std::shared_ptr<Waiter>& waiter, std::function<void(Connection&)> onQueued) {
  auto ticket = c->reserve(bytes.size());
  if (!ticket) return ticket;
  // The waiter joins the queue for its command number on the io thread, in the
  // order of the writes, so that the replies' order is the requests'. It is there
  // before the write starts, so a quick reply is not lost.
  bool posted = c->submit([this, raw = c.get(), cmd, waiter, ticket = *ticket,
                           bytes = std::move(bytes), onQueued = std::move(onQueued)]() mutable {
    if (waiter->ended() || ticket->settled) return;  // gave up before it was queued
    dispatcher_.Register(cmd, waiter);
    if (onQueued) onQueued(*raw);
    raw->queueWrite(std::move(ticket), std::move(bytes),
                    [waiter](std::expected<void, Error> written) {
                      if (!written) waiter->Fail(std::move(written.error()));
                    });
  });
  if (!posted) {
    c->settle(**ticket);
    return std::unexpected(c->refusal());
  }
  return ticket;
}

std::expected<Packet, Error> Link::Send(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                        std::chrono::milliseconds timeout, std::stop_token stop) {
  if (onIoThread()) return std::unexpected(Error("ws write", wouldBlock("Send")));
  Call call(*this);
  auto bytes = EncodeRequest(clientID_, deviceID_, moduleID, cmd, data);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  auto deadline = DeadlineAfter(timeout);
  auto c = open();
  if (done_) return std::unexpected(writeAfterClose());
  if (!c) return std::unexpected(notConnected());
  auto waiter = std::make_shared<Waiter>(c->epoch);
  auto ticket = request(c, cmd, std::move(*bytes), waiter, {});
  if (!ticket) return std::unexpected(std::move(ticket.error()));

  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (stop.stop_possible()) {
    onStop.emplace(stop, std::function<void()>([&waiter, cmd] { waiter->Fail(cancelled(cmd)); }));
  }
  // The wait ends on the reply, the write's failure, the connection's end or the
  // stop, whichever comes: one hand-over from the io thread per request.
  auto result = waiter->WaitUntil(deadline, &replySpin_);
  onStop.reset();
  if (result && *result) return **result;
  // Ended first, so that a reply on its way is not handed to it.
  if (!result) waiter->Fail(timedOut(cmd));
  dispatcher_.Unregister(cmd, waiter);
  c->giveUp(*ticket);
  if (result) return std::unexpected(std::move(result->error()));
  return std::unexpected(timedOut(cmd));
}

std::expected<void, Error> Link::SendAsync(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                           std::chrono::milliseconds timeout, ReplyCallback done,
                                           std::stop_token stop) {
  auto bytes = EncodeRequest(clientID_, deviceID_, moduleID, cmd, data);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto c = open();
  if (done_) return std::unexpected(writeAfterClose());
  if (!c) return std::unexpected(notConnected());

  // What the request holds until it ends: its timer and its stop callback, both
  // let go by its end, which always runs on the io thread.
  struct State {
    std::optional<net::steady_timer> timer;
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    std::shared_ptr<WriteTicket> ticket;
  };
  auto state = std::make_shared<State>();
  auto waiter = std::make_shared<Waiter>(
      c->epoch, [state, raw = c.get(), done = std::move(done)](std::expected<Packet, Error> r) {
        if (state->timer) state->timer->cancel();
        if (!r && state->ticket) raw->giveUp(state->ticket);
        done(std::move(r));
      });
  const auto deadline = DeadlineAfter(timeout);
  auto ticket = request(c, cmd, std::move(*bytes), waiter,
                        [this, state, waiter, cmd, deadline](Connection& conn) {
                          if (deadline == Clock::time_point::max()) return;
                          state->timer.emplace(conn.ioc);
                          state->timer->expires_at(deadline);
                          state->timer->async_wait([this, waiter, cmd](beast::error_code ec) {
                            if (ec) return;
                            dispatcher_.Unregister(cmd, waiter);
                            waiter->Fail(timedOut(cmd));
                          });
                        });
  if (!ticket) return std::unexpected(std::move(ticket.error()));
  state->ticket = *ticket;
  if (stop.stop_possible()) {
    // The stop may come from any thread; the request ends on the io thread.
    state->onStop.emplace(stop, std::function<void()>([this, c, waiter, cmd] {
                            c->submit([this, waiter, cmd] {
                              dispatcher_.Unregister(cmd, waiter);
                              waiter->Fail(cancelled(cmd));
                            });
                          }));
  }
  return {};
}

std::expected<void, Error> Link::SendNotify(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                            std::chrono::milliseconds timeout) {
  if (onIoThread()) return std::unexpected(Error("ws write", wouldBlock("SendNotify")));
  Call call(*this);
  auto bytes = EncodeRequest(clientID_, deviceID_, moduleID, cmd, data);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto c = open();
  if (done_) return std::unexpected(writeAfterClose());
  if (!c) return std::unexpected(notConnected());
  auto ticket = c->reserve(bytes->size());
  if (!ticket) return std::unexpected(std::move(ticket.error()));
  // Shared with the write's completion, which may come after this call gave up.
  auto written = std::make_shared<std::promise<std::expected<void, Error>>>();
  auto result = written->get_future();
  bool posted = c->submit([raw = c.get(), ticket = *ticket, bytes = std::move(*bytes),
                           written]() mutable {
    raw->queueWrite(std::move(ticket), std::move(bytes),
                    [written](std::expected<void, Error> r) { written->set_value(std::move(r)); });
  });
  if (!posted) {
    c->settle(**ticket);
    return std::unexpected(c->refusal());
  }
  if (result.wait_until(DeadlineAfter(timeout)) != std::future_status::ready) {
    c->giveUp(*ticket);
    return std::unexpected(
        Error(fmt::format("ws write: timeout writing cmd {}", cmd), ErrorKind::Timeout));
  }
  return result.get();
}

// A message as given, on the requests' write queue; SendNotify's bounds and errors.
std::expected<void, Error> Link::SendFrame(std::string_view bytes, bool text,
                                           std::chrono::milliseconds timeout) {
  if (onIoThread()) return std::unexpected(Error("ws write", wouldBlock("SendFrame")));
  Call call(*this);
  auto written = std::make_shared<std::promise<std::expected<void, Error>>>();
  auto result = written->get_future();
  std::shared_ptr<WriteTicket> ticket;
  auto c = open();
  auto queued = queueFrame(
      c, std::string(bytes), text,
      [written](std::expected<void, Error> r) { written->set_value(std::move(r)); }, &ticket);
  if (!queued) return queued;
  if (result.wait_until(DeadlineAfter(timeout)) != std::future_status::ready) {
    c->giveUp(ticket);
    return std::unexpected(Error("ws write: timeout writing a message", ErrorKind::Timeout));
  }
  return result.get();
}

std::expected<void, Error> Link::SendFrameAsync(
    std::string bytes, bool text, std::function<void(std::expected<void, Error>)> done) {
  return queueFrame(open(), std::move(bytes), text, std::move(done), nullptr);
}

std::expected<void, Error> Link::queueFrame(const std::shared_ptr<Connection>& c, std::string bytes,
                                            bool text,
                                            std::function<void(std::expected<void, Error>)> done,
                                            std::shared_ptr<WriteTicket>* ticketOut) {
  if (done_) return std::unexpected(writeAfterClose());
  if (!c) return std::unexpected(notConnected());
  auto ticket = c->reserve(bytes.size());
  if (!ticket) return std::unexpected(std::move(ticket.error()));
  if (ticketOut) *ticketOut = *ticket;
  bool posted = c->submit([raw = c.get(), ticket = *ticket, bytes = std::move(bytes),
                           done = std::move(done), text]() mutable {
    if (ticket->settled) return;  // given up before it was queued: `done` is not told
    raw->queueWrite(std::move(ticket), std::move(bytes), std::move(done), text);
  });
  if (!posted) {
    c->settle(**ticket);
    return std::unexpected(c->refusal());
  }
  return {};
}

std::expected<void, Error> Link::Close() {
  bool first = !done_.exchange(true);
  std::shared_ptr<Connection> c;
  std::shared_ptr<EndSignal> end;
  {
    std::lock_guard lock(mu_);
    c = conn_;
    end = end_;
    if (first && c && c->lookup) c->lookup->abandon();
  }
  connected_ = false;
  // What waits ends on the io thread where there is one, so that SendAsync's
  // callbacks run there; what is left (or all, without a connection) ends here.
  auto endAll = [this, first, &end] {
    if (!first) return;
    dispatcher_.FailAll(closedError());
    dispatcher_.CloseAll();
    end->raise(closedError());
  };
  beast::error_code ec;
  if (c && onIoThread()) {
    // In a callback: the io thread ends once the callback returns, and whoever
    // joins it (a Close from another thread, the destructor) waits for that.
    endAll();
    ec = c->cancel();
    c->stopPosting(closedError());
  } else if (c) {
    std::promise<beast::error_code> closed;
    auto result = closed.get_future();
    if (c->submit([&] {
          endAll();
          closed.set_value(c->cancel());
        })) {
      ec = result.get();
    }
    c->stopPosting(closedError());
    c->join();
  }
  endAll();
  if (ec) return std::unexpected(Error(ec.message(), ec));
  return {};
}

std::expected<void, Error> Link::Finish(std::chrono::milliseconds timeout) {
  if (onIoThread()) return Close();  // nothing can be waited for there
  if (auto c = open(); c && !done_) {
    auto ended = Ended();
    if (c->submit([raw = c.get()] { raw->finishAfterWrites(); })) {
      ended.wait_until(DeadlineAfter(timeout));
    }
  }
  return Close();
}

bool Link::IsConnected() const { return connected_; }

std::shared_future<Error> Link::Ended() const {
  std::lock_guard lock(mu_);
  return end_->future;
}

}  // namespace kolvi::transport
