#include "transport/client.h"

#include <fmt/core.h>

#include <deque>
#include <future>
#include <thread>

#include "common/asio.h"
#include "common/logger.h"
#include "common/spin_wait.h"
#include "proto/codec.h"
#include "transport/address.h"
#include "transport/envelope.h"
#include "transport/link_executor.h"
#include "transport/read_ahead.h"
#include "transport/ws_url.h"

namespace kolvi::transport {

using tcp = net::ip::tcp;
using LinkSocket = net::basic_stream_socket<tcp, LinkExecutor>;
using LinkStream = websocket::stream<ReadAhead<LinkSocket>>;

// The most that one read of a message takes.
constexpr size_t kReadChunk = size_t{64} * 1024;
// A message longer than one read is gathered in a buffer, which is let go after a
// message longer than this rather than kept for the rest of the connection.
constexpr size_t kLongestKept = size_t{1024} * 1024;

// The network side. Beast streams are not thread-safe, so the stream is touched
// only on the io thread: reads, writes and the close all run there.
struct Client::Connection {
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  Trampoline trampoline{ioc};
  LinkStream ws{LinkExecutor(trampoline)};
  // One read's worth of a message; a message that fits is delivered from here.
  std::unique_ptr<char[]> chunk = std::make_unique<char[]>(kReadChunk);
  std::string gathered;  // the reads so far of a longer message
  std::thread thread;

  // Writes are queued so that two are never in flight at once; each is told how
  // it ended, on the io thread.
  struct Write {
    std::string bytes;
    std::function<void(std::error_code)> done;
  };
  std::deque<Write> writes;
  bool socketClosed = false;
  // Why the reader's last read failed. Once the stream is no longer open, every
  // write would fail with Beast's "Operation canceled"; this names the real cause.
  beast::error_code readError;
  std::atomic<bool> readerRunning{false};

  // Guards `stopping`: nothing is posted once the io thread may have ended, or the
  // poster would wait for a handler that never runs.
  std::mutex postMu;
  bool stopping = false;

  // Runs the io_context. When it runs dry the thread spins a little before it
  // sleeps in epoll: the next request or reply is usually microseconds away, and
  // catching it awake saves a wake-up on each side of every round trip.
  void start() {
    thread = std::thread([this] {
      trampoline.BindToThisThread();
      while (!ioc.stopped()) {
        if (ioc.poll() > 0) continue;
        if (!SpinUntil([this] { return ioc.poll() > 0 || ioc.stopped(); }, RoundTripSpinBudget)) {
          ioc.run_one();
        }
      }
    });
  }

  // Posts the handler to the io thread unless the connection is being closed.
  template <typename F>
  bool submit(F&& handler) {
    std::lock_guard lock(postMu);
    if (stopping) return false;
    net::post(ioc, std::forward<F>(handler));
    return true;
  }

  // Posts the last handler and ends the io thread right after it. Timers that would
  // keep it alive (a handshake's, say) are not waited for; the completions that the
  // handler makes ready, such as the reader's failed read, still run here.
  template <typename F>
  void finish(F&& handler) {
    {
      std::lock_guard lock(postMu);
      if (!stopping) net::post(ioc, std::forward<F>(handler));
      stopping = true;
    }
    net::post(ioc, [this] { ioc.stop(); });
    stop();
    ioc.restart();
    ioc.poll();
  }

  void stop() {
    work.reset();
    if (thread.joinable()) thread.join();
  }

  // Runs the queued writes front to back, one at a time, on the io thread.
  void pumpWrites() {
    if (writes.empty()) return;
    beast::error_code refused;
    if (socketClosed) {
      refused = net::error::not_connected;
    } else if (readError && !ws.is_open()) {
      refused = readError;
    }
    if (refused) {
      for (auto& w : writes) w.done(refused);
      writes.clear();
      return;
    }
    ws.binary(true);
    ws.async_write(net::buffer(writes.front().bytes), [this](beast::error_code ec, size_t) {
      writes.front().done(ec);
      writes.pop_front();
      pumpWrites();
    });
  }

  ~Connection() { stop(); }
};

namespace {

template <typename... Args>
void debugLine(bool on, fmt::format_string<Args...> format, Args&&... args) {
  if (on) log::Printf(format, std::forward<Args>(args)...);
}

// Resolves, connects and shakes hands, all before `deadline`; runs on the io thread.
void openStream(net::io_context& ioc, LinkStream& ws, const std::string& host, uint16_t port,
                const std::string& hostHeader, const std::string& target,
                std::chrono::steady_clock::time_point deadline,
                const std::function<void(beast::error_code)>& done) {
  auto resolver = std::make_shared<tcp::resolver>(ioc);
  auto timer = std::make_shared<net::steady_timer>(ioc, deadline);
  // Until the TCP connection stands, the timer ends what is pending; both run on
  // the io thread, so the flag needs no lock.
  auto timedOut = std::make_shared<bool>(false);
  timer->async_wait([&ws, resolver, timedOut](beast::error_code ec) {
    if (ec) return;
    *timedOut = true;
    resolver->cancel();
    beast::error_code ignored;
    ws.next_layer().next_layer().cancel(ignored);
  });
  auto failed = [timedOut](beast::error_code ec) {
    return *timedOut ? beast::error_code(beast::error::timeout) : ec;
  };
  auto connected = [&ws, hostHeader, target, deadline, done, timer, failed](beast::error_code ec) {
    timer->cancel();
    if (ec) return done(failed(ec));
    auto& socket = ws.next_layer().next_layer();
    // Requests are small and each waits for its reply: never hold one back.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // From here on the WebSocket layer keeps the time: the handshake gets what
    // is left of the budget, and nothing after it has a deadline.
    websocket::stream_base::timeout opt{};
    auto left = deadline - std::chrono::steady_clock::now();
    opt.handshake_timeout =
        std::max<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(1));
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws.set_option(opt);
    ws.async_handshake(hostHeader, target, [&ws, done](beast::error_code ec) {
      if (!ec) {
        websocket::stream_base::timeout none{};
        none.handshake_timeout = websocket::stream_base::none();
        none.idle_timeout = websocket::stream_base::none();
        none.keep_alive_pings = false;
        ws.set_option(none);
      }
      done(ec);
    });
  };

  std::string name = ResolverHost(host);
  // An address needs no resolver (whose first use starts a thread of its own).
  beast::error_code notAddress;
  net::ip::address address = net::ip::make_address(name, notAddress);
  if (!notAddress) {
    ws.next_layer().next_layer().async_connect(tcp::endpoint(address, port), connected);
    return;
  }
  resolver->async_resolve(
      name, std::to_string(port), tcp::resolver::numeric_service,
      [&ws, resolver, connected, failed, timer, done](beast::error_code ec,
                                                      const tcp::resolver::results_type& results) {
        if (ec) {
          timer->cancel();
          return done(failed(ec));
        }
        net::async_connect(
            ws.next_layer().next_layer(), results,
            [connected](beast::error_code ec, const tcp::endpoint&) { connected(ec); });
      });
}

}  // namespace

Client::Client(std::string clientID, uint32_t deviceID)
    : clientID_(std::move(clientID)), deviceID_(deviceID) {}

Client::~Client() {
  // Closing only fails by returning an error; what could still throw (a lock or a
  // thread join failing) must not leave a destructor.
  try {
    (void)Close();
  } catch (const std::exception& e) {
    log::Printf("[WS] close failed: {}", e.what());
  }
}

std::expected<void, Error> Client::Connect(std::string_view ip) {
  auto host = UrlHost(ip);
  if (!host) {
    return std::unexpected(
        Error(fmt::format("ws dial ws://{}:{}/?client_id={}", ip, WsPort, clientID_),
              std::move(host.error())));
  }
  return ConnectURL(fmt::format("ws://{}:{}/?client_id={}", *host, WsPort, clientID_));
}

std::expected<void, Error> Client::ConnectURL(std::string_view url) {
  auto fail = [&url](Error cause) {
    return std::unexpected(Error(fmt::format("ws dial {}", url), std::move(cause)));
  };
  auto parsed = ParseWsUrl(url);
  if (!parsed) return fail(std::move(parsed.error()));
  if (conn_) return fail(Error("already connected"));

  auto conn = std::make_unique<Connection>();
  auto& ws = conn->ws;
  ws.read_message_max(std::numeric_limits<std::uint64_t>::max());
  ws.auto_fragment(false);

  std::promise<beast::error_code> opened;
  auto deadline = std::chrono::steady_clock::now() + HandshakeTimeout;
  net::post(conn->ioc, [&] {
    openStream(conn->ioc, ws, parsed->host, parsed->port, parsed->hostHeader, parsed->target,
               deadline, [&opened](beast::error_code ec) { opened.set_value(ec); });
  });
  conn->start();
  beast::error_code ec = opened.get_future().get();
  if (ec) {
    conn->finish([&ws] {
      beast::error_code ignored;
      ws.next_layer().next_layer().close(ignored);
    });
    return fail(Error(ec.message(), ec));
  }

  // Subscribers are woken once per burst of packets, and always before the reader
  // goes to the socket, where it may wait.
  dispatcher_.DeferWakes();
  ws.next_layer().BeforeRead([this] { dispatcher_.WakeSubscribers(); });
  conn_ = std::move(conn);
  conn_->readerRunning = true;
  net::post(conn_->ioc, [this] { readLoop(); });
  return {};
}

void Client::readLoop() {
  if (done_) {
    conn_->readerRunning = false;
    return;
  }
  // The message is read piecewise, at most kReadChunk bytes at a time, so that
  // memory grows only with the bytes that arrive. A whole-message read makes room
  // for what the frame header announces, and a peer can announce 2^63 bytes.
  auto onRead = [this](beast::error_code ec, size_t n) {
    Connection& c = *conn_;
    if (ec) {
      debugLine(debug_, "[WS] read error: {}", ec.message());
      c.readError = ec;
      c.readerRunning = false;
      return;
    }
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
    readLoop();
  };
  conn_->ws.async_read_some(net::buffer(conn_->chunk.get(), kReadChunk), onRead);
}

SubscriberQueue Client::SubscribeNotifications() { return dispatcher_.Subscribe(); }

SubscriberQueue Client::SubscribeNotifications(DropObserver onDrop) {
  return dispatcher_.Subscribe(std::move(onDrop));
}

bool Client::post(std::string bytes, std::function<void(std::error_code)> done) {
  if (!conn_) return false;
  Connection* conn = conn_.get();
  return conn->submit([conn, bytes = std::move(bytes), done = std::move(done)]() mutable {
    conn->writes.push_back({std::move(bytes), std::move(done)});
    if (conn->writes.size() == 1) conn->pumpWrites();  // else the write in flight goes on
  });
}

std::expected<void, Error> Client::write(std::string bytes) {
  if (!conn_) return std::unexpected(Error("not connected"));
  std::promise<std::error_code> written;
  auto result = written.get_future();
  bool posted = post(std::move(bytes), [&written](std::error_code ec) { written.set_value(ec); });
  if (!posted) return std::unexpected(Error("use of closed network connection"));
  std::error_code ec = result.get();
  if (ec) return std::unexpected(Error(ec.message(), ec));
  return {};
}

std::expected<std::string, Error> Client::encodeRequest(uint32_t moduleID, uint32_t cmd,
                                                        std::string_view data) const {
  return EncodeRequest(clientID_, deviceID_, moduleID, cmd, data);
}

std::expected<Packet, Error> Client::Send(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                          std::chrono::milliseconds timeout) {
  auto bytes = encodeRequest(moduleID, cmd, data);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Registered before the write, so a quick reply is not lost. The wait ends on
  // the reply or on the write's failure, whichever comes: one hand-over from the
  // io thread per request, not two.
  auto waiter = dispatcher_.Register(cmd);
  if (!conn_) {
    dispatcher_.Unregister(cmd, waiter);
    return std::unexpected(Error("ws write", Error("not connected")));
  }
  bool posted = post(std::move(*bytes), [waiter](std::error_code ec) {
    if (ec) waiter->Fail(ec);
  });
  if (!posted) {
    dispatcher_.Unregister(cmd, waiter);
    return std::unexpected(Error("ws write", Error("use of closed network connection")));
  }

  Packet packet = waiter->WaitUntil(deadline, [this] { return done_.load(); });
  if (packet) return packet;
  if (std::error_code ec = waiter->failure()) {
    dispatcher_.Unregister(cmd, waiter);
    return std::unexpected(Error("ws write", Error(ec.message(), ec)));
  }
  if (done_) return std::unexpected(Error("connection closed"));
  dispatcher_.Unregister(cmd, waiter);
  return std::unexpected(Error(fmt::format("timeout waiting for response to cmd {}", cmd)));
}

std::expected<void, Error> Client::SendNotify(uint32_t moduleID, uint32_t cmd,
                                              std::string_view data) {
  auto bytes = encodeRequest(moduleID, cmd, data);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto written = write(std::move(*bytes)); !written) {
    return std::unexpected(Error("ws write", std::move(written.error())));
  }
  return {};
}

std::expected<void, Error> Client::Close() {
  std::call_once(closeOnce_, [this] {
    done_ = true;
    dispatcher_.WakeAll();
    if (!conn_) return;

    // Shut the socket at once on the io thread; the reader's pending read then fails
    // and the io thread runs dry, so joining it leaves nothing that could still run.
    std::promise<beast::error_code> closed;
    Connection* conn = conn_.get();
    auto result = closed.get_future();
    conn->finish([conn, &closed] {
      beast::error_code ignored, ec;
      auto& socket = conn->ws.next_layer().next_layer();
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ec);
      conn->socketClosed = true;
      closed.set_value(ec);
    });
    beast::error_code ec = result.get();
    if (ec) closeResult_ = std::unexpected(Error(ec.message(), ec));
  });
  return closeResult_;
}

bool Client::IsConnected() const { return conn_ && !done_ && conn_->readerRunning; }

}  // namespace kolvi::transport
