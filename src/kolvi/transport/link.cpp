#include "kolvi/transport/link.h"

#include <fmt/core.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "kolvi/common/adaptive_spin.h"
#include "kolvi/common/asio.h"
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

// The executor of the reader's handler. Beast posts the completion of a read that
// was served from bytes it already holds, and every post costs a round through the
// scheduler and an epoll_wait: one per message in a flood. On the io thread this
// runs the completion at once instead, up to kMaxDepth reads nested in each other;
// past that, and on any other thread, it posts as usual, so the stack stays
// bounded and the reactor still gets its turn.
class ReaderExecutor {
 public:
  static constexpr int kMaxDepth = 64;

  ReaderExecutor(net::io_context& ioc, int& depth) noexcept : ioc_(&ioc), depth_(&depth) {}

  net::io_context& query(net::execution::context_t) const noexcept { return *ioc_; }
  static constexpr net::execution::blocking_t query(net::execution::blocking_t) noexcept {
    return net::execution::blocking.possibly;
  }
  // Asked for by every post: what this runs at once is only the reader's own
  // handler, which starts the next read and returns.
  ReaderExecutor require(net::execution::blocking_t::never_t) const noexcept { return *this; }

  template <typename F>
  void execute(F&& f) const {
    if (*depth_ < kMaxDepth && ioc_->get_executor().running_in_this_thread()) {
      ++*depth_;
      struct Unnest {
        int* depth;
        ~Unnest() { --*depth; }
      } unnest{depth_};
      std::forward<F>(f)();
      return;
    }
    // Wrapped, or the io_context would hand it straight back to this executor.
    net::post(*ioc_, [f = std::forward<F>(f)]() mutable { std::move(f)(); });
  }

  friend bool operator==(const ReaderExecutor& a, const ReaderExecutor& b) noexcept {
    return a.ioc_ == b.ioc_ && a.depth_ == b.depth_;
  }
  friend bool operator!=(const ReaderExecutor& a, const ReaderExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  net::io_context* ioc_;
  int* depth_;
};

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

// The network side. Beast streams are not thread-safe, so the stream is touched
// only on the io thread: the dial, the reads, the writes and the close run there.
struct Link::Connection {
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  LinkStream ws{ioc};
  bool dialed = false;  // the dial's last step has ended, one way or the other
  bool dialTimedOut = false;
  // Armed by a peer's close frame. The WebSocket layer answers it and then waits
  // for the peer to close TCP, with no time-out of its own: this one bounds it.
  net::steady_timer closingTimer{ioc};
  bool closingTimedOut = false;
  // One read's worth of a message; a message that fits is delivered from here.
  std::unique_ptr<char[]> chunk = std::make_unique<char[]>(kReadChunk);
  std::string gathered;  // the reads so far of a longer message
  int readDepth = 0;     // reads completing inside each other now (ReaderExecutor)
  std::thread thread;
  std::mutex joinMu;

  // Writes are queued so that two are never in flight at once; each is told how
  // it ended, on the io thread.
  using WriteDone = std::function<void(std::expected<void, Error>)>;
  struct Write {
    std::string bytes;
    WriteDone done;
  };
  std::deque<Write> writes;
  bool writing = false;  // the front one is in flight
  // Why the stream ended, once it has: every later write is refused with it.
  std::optional<Error> ended;
  // Set by the peer's close frame: nothing more will come, and nothing more goes.
  std::optional<Error> peerClosing;
  std::function<void()> onCloseFrame;

  // Guards `stopping`: nothing is posted once the io thread may have ended, or the
  // poster would wait for a handler that never runs.
  std::mutex postMu;
  bool stopping = false;
  std::shared_ptr<Lookup> lookup;  // guarded by the client's mu_

  // Told of an exception that escaped a handler: the connection ends with it.
  std::function<void(Error)> onException;

  Socket& socket() { return ws.next_layer().next_layer(); }

  void start() {
    thread = std::thread([this] {
      // An exception that escapes a handler ends the connection, never the process;
      // what is still pending then completes as usual.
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
  // completed.
  void stopPosting() {
    std::lock_guard lock(postMu);
    if (stopping) return;
    stopping = true;
    work.reset();
  }

  void join() {
    std::lock_guard lock(joinMu);
    if (thread.joinable() && !onThread(thread)) thread.join();
  }

  // Closes the socket at once; what is pending on it fails. On the io thread.
  beast::error_code shut() {
    beast::error_code ignored, ec;
    closingTimer.cancel();
    if (socket().is_open()) {
      socket().shutdown(Socket::shutdown_both, ignored);
      socket().close(ec);
    }
    return ec;
  }

  // Runs the queued writes front to back, one at a time, on the io thread.
  void pumpWrites() {
    if (writes.empty() || writing) return;
    if (const auto& over = ended ? ended : peerClosing) {
      for (auto& w : writes) w.done(std::unexpected(Error("ws write", *over, ErrorKind::Closed)));
      writes.clear();
      return;
    }
    writing = true;
    ws.binary(true);
    ws.async_write(net::buffer(writes.front().bytes), [this](beast::error_code ec, size_t) {
      writing = false;
      Write w = std::move(writes.front());
      writes.pop_front();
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
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = websocket::stream_base::none();
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws.set_option(opt);

    beast::error_code ec;
    co_await net::async_connect(socket(), endpoints, net::redirect_error(net::use_awaitable, ec));
    if (!ec) {
      // Requests are small and each waits for its reply: never hold one back.
      socket().set_option(tcp::no_delay(true), ec);
      co_await ws.async_handshake(hostHeader, target, net::redirect_error(net::use_awaitable, ec));
    }
    dialed = true;
    if (ec) co_return dialTimedOut ? beast::error::timeout : ec;
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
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
    closingTimer.expires_after(ClosingTimeout);
    closingTimer.async_wait([this](beast::error_code ec) {
      if (ec) return;
      closingTimedOut = true;
      shut();
    });
  }

  ~Connection() {
    {
      std::lock_guard lock(postMu);
      stopping = true;
      work.reset();
    }
    join();
  }
};

Link::Link(std::string clientID, uint32_t deviceID)
    : clientID_(std::move(clientID)), deviceID_(deviceID) {}

Link::~Link() {
  // Closing only fails by returning an error; what could still throw (a lock or a
  // thread join failing) must not leave a destructor.
  try {
    (void)Close();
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
  auto parsed = ParseWsUrl(url);
  if (!parsed) return fail(std::move(parsed.error()));

  auto c = std::make_shared<Connection>();
  {
    std::lock_guard lock(mu_);
    if (done_) return fail(closedError());
    if (conn_) return fail(Error("already connected"));
    conn_ = c;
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
  c->ws.read_message_max(std::numeric_limits<std::uint64_t>::max());
  c->ws.auto_fragment(false);
  c->start();

  // Undoes the attempt: a later Connect may try again.
  auto abandon = [this, &c](Error cause) {
    c->submit([raw = c.get()] { raw->shut(); });
    c->stopPosting();
    c->join();
    std::lock_guard lock(mu_);
    if (conn_ == c) conn_.reset();
    return done_ ? closedError() : std::move(cause);
  };

  auto deadline = Clock::now() + HandshakeTimeout;
  std::vector<tcp::endpoint> endpoints;
  std::string name = ResolverHost(parsed->host);
  beast::error_code notAddress;
  net::ip::address address = net::ip::make_address(name, notAddress);
  if (!notAddress) {
    endpoints.emplace_back(address, parsed->port);
  } else {
    auto lookup = std::make_shared<Lookup>();
    {
      std::lock_guard lock(mu_);
      if (done_) return fail(abandon(closedError()));
      c->lookup = lookup;
    }
    std::thread([lookup, name, port = std::to_string(parsed->port)] {
      net::io_context ctx;
      tcp::resolver resolver(ctx);
      beast::error_code ec;
      auto results = resolver.resolve(name, port, tcp::resolver::numeric_service, ec);
      std::lock_guard lock(lookup->m);
      lookup->ec = ec;
      for (const auto& r : results) lookup->endpoints.push_back(r.endpoint());
      lookup->finished = true;
      lookup->cv.notify_all();
    }).detach();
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

  std::promise<beast::error_code> opened;
  auto result = opened.get_future();
  bool posted = c->submit([raw = c.get(), &opened, endpoints = std::move(endpoints),
                           host = parsed->hostHeader, target = parsed->target] {
    net::co_spawn(raw->ioc, raw->dial(endpoints, host, target),
                  [&opened](std::exception_ptr e, beast::error_code ec) {
                    if (e) ec = net::error::operation_aborted;
                    opened.set_value(ec);
                  });
  });
  if (!posted) return fail(abandon(closedError()));
  if (result.wait_until(deadline) == std::future_status::timeout) {
    c->submit([raw = c.get()] { raw->timeOutDial(); });
  }
  beast::error_code ec = result.get();
  if (ec) return fail(abandon(Error(ec.message(), ec)));

  {
    std::lock_guard lock(mu_);
    if (done_) return fail(abandon(closedError()));
    opened_ = true;
    connected_ = true;
  }
  if (!c->submit([this, raw = c.get()] { readLoop(*raw); })) return fail(closedError());
  return {};
}

std::shared_ptr<Link::Connection> Link::open() const {
  std::lock_guard lock(mu_);
  return opened_ ? conn_ : nullptr;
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
                               ClosingTimeout.count()),
                   timedOut));
    }
    if (ec) return readerEnded(c, Error(ec.message(), ec));
    try {
      if (!c.ws.is_message_done()) {
        c.gathered.append(c.chunk.get(), n);
      } else if (c.gathered.empty()) {
        dispatcher_.OnMessage(std::string_view(c.chunk.get(), n), debug_);
      } else {
        c.gathered.append(c.chunk.get(), n);
        dispatcher_.OnMessage(c.gathered, debug_);
        if (c.gathered.capacity() > kLongestKept) {
          std::string().swap(c.gathered);
        } else {
          c.gathered.clear();
        }
      }
    } catch (const std::exception& e) {
      return readerEnded(c, Error(fmt::format("exception while delivering: {}", e.what())));
    }
    readLoop(c);
  };
  c.ws.async_read_some(net::buffer(c.chunk.get(), kReadChunk),
                       net::bind_executor(ReaderExecutor(c.ioc, c.readDepth), std::move(onRead)));
}

void Link::readerEnded(Connection& c, Error cause, bool logIt) {
  if (c.ended) return;  // the reader's last read, after the end was already made
  if (logIt) debugLine(debug_, "[WS] read error: {}", cause.message());
  c.ended = cause;
  c.shut();
  c.pumpWrites();  // refuses what is queued; a write in flight fails by itself
  connected_ = false;
  Error why =
      done_ ? closedError() : Error("connection closed", std::move(cause), ErrorKind::Closed);
  dispatcher_.FailAll(why);
  raiseEnded(why);
}

void Link::raiseEnded(const Error& why) {
  if (!endedRaised_.exchange(true)) endedPromise_.set_value(why);
}

SubscriberQueue Link::SubscribeNotifications(DropObserver onDrop) {
  return dispatcher_.Subscribe(std::move(onDrop));
}

namespace {

// Queues the bytes for writing on the io thread; false if the connection is
// being stopped (nothing queued).
template <typename Conn>
bool postWrite(Conn& c, std::string bytes, typename Conn::WriteDone done) {
  return c.submit([&c, bytes = std::move(bytes), done = std::move(done)]() mutable {
    c.writes.push_back({std::move(bytes), std::move(done)});
    c.pumpWrites();
  });
}

Error notConnected() { return Error("ws write", Error("not connected"), ErrorKind::NotConnected); }
Error refused() {
  return Error("ws write", Error("use of closed network connection"), ErrorKind::Closed);
}

}  // namespace

std::expected<Packet, Error> Link::Send(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                        std::chrono::milliseconds timeout) {
  auto bytes = EncodeRequest(clientID_, deviceID_, moduleID, cmd, data);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  auto deadline = Clock::now() + timeout;
  // Registered before the write, so a quick reply is not lost. The wait ends on
  // the reply or on the write's failure, whichever comes: one hand-over from the
  // io thread per request, not two.
  auto waiter = dispatcher_.Register(cmd);
  auto c = open();
  if (!c || done_) {
    dispatcher_.Unregister(cmd, waiter);
    return std::unexpected(c ? refused() : notConnected());
  }
  bool posted = postWrite(*c, std::move(*bytes), [waiter](std::expected<void, Error> written) {
    if (!written) waiter->Fail(std::move(written.error()));
  });
  if (!posted) {
    dispatcher_.Unregister(cmd, waiter);
    return std::unexpected(refused());
  }

  auto result = waiter->WaitUntil(deadline, &replySpin_);
  if (result && *result) return **result;
  dispatcher_.Unregister(cmd, waiter);
  if (result) return std::unexpected(std::move(result->error()));
  return std::unexpected(
      Error(fmt::format("timeout waiting for response to cmd {}", cmd), ErrorKind::Timeout));
}

std::expected<void, Error> Link::SendNotify(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                            std::chrono::milliseconds timeout) {
  auto bytes = EncodeRequest(clientID_, deviceID_, moduleID, cmd, data);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto c = open();
  if (!c || done_) return std::unexpected(c ? refused() : notConnected());
  // Shared with the write's completion, which may come after this call gave up.
  auto written = std::make_shared<std::promise<std::expected<void, Error>>>();
  auto result = written->get_future();
  bool posted = postWrite(*c, std::move(*bytes), [written](std::expected<void, Error> r) {
    written->set_value(std::move(r));
  });
  if (!posted) return std::unexpected(refused());
  if (result.wait_for(timeout) != std::future_status::ready) {
    return std::unexpected(
        Error(fmt::format("ws write: timeout writing cmd {}", cmd), ErrorKind::Timeout));
  }
  return result.get();
}

std::expected<void, Error> Link::Close() {
  if (done_.exchange(true)) return {};
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mu_);
    c = conn_;
    if (c && c->lookup) c->lookup->abandon();
  }
  connected_ = false;
  dispatcher_.FailAll(closedError());
  raiseEnded(closedError());
  if (!c) return {};

  // Shut the socket at once on the io thread; what was pending on it fails, the io
  // thread runs dry and ends, and joining it leaves nothing that could still run.
  beast::error_code ec;
  if (onThread(c->thread)) {
    ec = c->shut();  // on the io thread already (a DropObserver): joined later
    c->stopPosting();
  } else {
    std::promise<beast::error_code> closed;
    auto result = closed.get_future();
    if (c->submit([raw = c.get(), &closed] { closed.set_value(raw->shut()); })) ec = result.get();
    c->stopPosting();
    c->join();
  }
  if (ec) return std::unexpected(Error(ec.message(), ec));
  return {};
}

bool Link::IsConnected() const { return connected_; }

}  // namespace kolvi::transport
