// The dial of a link: the URL, the name lookup (on a thread of its own, which
// may be abandoned), the TCP connect and the WebSocket handshake, under one
// deadline. ConnectAsync runs on the caller's thread up to the new connection;
// the rest runs on the link's strand (the connect and the handshake as a
// coroutine) and ends with one call of the dial's DialDone there. Connect and
// ConnectURL wait for that call.

#include "kolvi/transport/link_connection.h"

#include <future>
#include <limits>

#include "kolvi/common/deadline.h"
#include "kolvi/transport/address.h"
#include "kolvi/transport/ws_url.h"

namespace kolvi::transport {

net::awaitable<beast::error_code> Link::Connection::dial(std::vector<tcp::endpoint> endpoints,
                                                         std::string hostHeader,
                                                         std::string target) {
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
  if (connectWithin.count() > 0) {
    // No SYN-ACK within it: the try ends as the dial's deadline ends it.
    connectTimer.expires_after(connectWithin);
    connectTimer.async_wait([self = shared_from_this()](beast::error_code wait) {
      if (!wait && !self->connectOver) self->timeOutDial();
    });
  }
  co_await net::async_connect(socket(), endpoints, net::redirect_error(net::use_awaitable, ec));
  connectOver = true;
  connectTimer.cancel();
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
    heard(Clock::now());  // a ping or a pong shows the peer is there
    if (kind != websocket::frame_type::close) return;
    onCloseFrame();
    startClosingTimer();
  });
  co_return beast::error_code();
}

bool Link::Connection::timeOutDial() {
  if (dialed) return false;  // just in time
  dialTimedOut = true;
  beast::error_code ignored;
  socket().close(ignored);
  return true;
}

namespace {

Error dialError(std::string_view url, Error cause) {
  ErrorKind kind = cause.kind() == ErrorKind::None ? ErrorKind::DialFailed : ErrorKind::None;
  return Error(fmt::format("ws dial {}", url), std::move(cause), kind);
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
  if (onRuntime()) return std::unexpected(dialError(url, wouldBlock("Connect")));
  Call call(*this);
  auto opened = std::make_shared<std::promise<std::expected<void, Error>>>();
  auto result = opened->get_future();
  auto started = ConnectAsync(
      url, [opened](std::expected<void, Error> r) { opened->set_value(std::move(r)); });
  if (!started) return started;
  // The dial's own deadline, or a Close, ends it.
  return result.get();
}

std::expected<void, Error> Link::ConnectAsync(std::string_view url, DialDone done,
                                              std::chrono::milliseconds connectWithin) {
  auto fail = [&url](Error cause) { return std::unexpected(dialError(url, std::move(cause))); };
  auto parsed = ParseWsUrl(url);
  if (!parsed) return fail(std::move(parsed.error()));
  if (done_) return fail(closedError());
  if (auto started = startRuntime(); !started) return fail(std::move(started.error()));
  const auto deadline = DeadlineAfter(options_.handshakeTimeout);

  // A connection that ended by itself makes way for this one. Its handlers run
  // on the same strand, so none of them runs at once with the new one's; one
  // still in its closing handshake is ended first, on the strand.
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

  // The socket takes the reactor's descriptors when it is the runtime's first
  // (an eventfd, an epoll instance): Asio throws when there are none left, and
  // that is a dial that failed, as the socket's own EMFILE is.
  std::shared_ptr<Connection> c;
  try {
    c = std::make_shared<Connection>(options_, epoch, *strand_, pending_);
  } catch (const beast::system_error& e) {
    return fail(Error(fmt::format("start the connection: {}", e.code().message()), e.code()));
  } catch (const std::exception& e) {
    return fail(Error(fmt::format("start the connection: {}", e.what())));
  }
  c->dialURL = std::string(url);
  c->connectWithin = connectWithin;
  if (trackHeard_) c->heardAt = &heardAt_;
  c->dialDone = std::move(done);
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
  if (lost) return fail(closed ? closedError() : Error("already connected"));
  // Posted whatever Close did meanwhile: the dial's end is told from there.
  net::post(*strand_, [this, c, previous = std::move(previous), name = ResolverHost(parsed->host),
                       port = parsed->port, host = parsed->hostHeader, target = parsed->target,
                       deadline]() mutable {
    dialOn(c, std::move(previous), std::move(name), port, std::move(host), std::move(target),
           deadline);
  });
  return {};
}

void Link::dialOn(const std::shared_ptr<Connection>& c, std::shared_ptr<Connection> previous,
                  std::string name, uint16_t port, std::string hostHeader, std::string target,
                  Clock::time_point deadline) {
  if (previous && !previous->ended) {
    readerEnded(*previous, previous->peerClosing ? *previous->peerClosing : closedError());
  }
  previous.reset();
  if (c->cancelled || done_) return dialEnded(c, net::error::operation_aborted);
  if (deadline != Clock::time_point::max()) {
    c->dialTimer.expires_at(deadline);
    c->dialTimer.async_wait([this, c](beast::error_code ec) {
      if (ec || c->dialEnded) return;
      if (c->resolving) return dialEnded(c, beast::error::timeout);
      c->timeOutDial();  // the dial fails with it
    });
  }
  beast::error_code notAddress;
  net::ip::address address = net::ip::make_address(name, notAddress);
  if (!notAddress) {
    return spawnDial(c, {tcp::endpoint(address, port)}, std::move(hostHeader), std::move(target));
  }
  // A name lookup on a thread of its own. getaddrinfo cannot be cancelled, so one
  // that outlives its budget (or a Close) is abandoned: the dial ends without it,
  // and its thread whenever the lookup does. It holds the connection only weakly.
  c->resolving = true;
  try {
    std::thread([this, weak = std::weak_ptr<Connection>(c), name, port = std::to_string(port),
                 hostHeader = std::move(hostHeader), target = std::move(target)]() mutable {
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
      if (auto conn = weak.lock()) {
        net::post(conn->strand,
                  [this, conn, ec, found = std::move(found), hostHeader = std::move(hostHeader),
                   target = std::move(target)]() mutable {
                    if (!conn->resolving) return;  // abandoned
                    conn->resolving = false;
                    if (ec) return dialEnded(conn, ec);
                    spawnDial(conn, std::move(found), std::move(hostHeader), std::move(target));
                  });
      }
    }).detach();
  } catch (const std::system_error& e) {
    c->resolving = false;
    dialFailed(c, Error(fmt::format("start the name lookup's thread: {}", e.what()), e.code()));
  }
}

void Link::spawnDial(const std::shared_ptr<Connection>& c, std::vector<tcp::endpoint> endpoints,
                     std::string hostHeader, std::string target) {
  if (c->cancelled || done_) return dialEnded(c, net::error::operation_aborted);
  net::co_spawn(c->strand, c->dial(std::move(endpoints), std::move(hostHeader), std::move(target)),
                [this, c](std::exception_ptr e, beast::error_code ec) {
                  if (e) ec = net::error::operation_aborted;
                  dialEnded(c, ec);
                });
}

void Link::dialEnded(const std::shared_ptr<Connection>& c, beast::error_code ec) {
  if (!ec && (c->cancelled || done_)) ec = net::error::operation_aborted;
  if (ec) return dialFailed(c, Error(c->declined.empty() ? ec.message() : c->declined, ec));
  if (c->dialEnded) return;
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
  if (closing) return dialFailed(c, closedError());
  c->dialEnded = true;
  c->dialTimer.cancel();
  // The handshake's answer came from the peer.
  if (c->heardAt) c->heardAt->store(Clock::now().time_since_epoch().count());
  auto done = std::move(c->dialDone);
  startReader(*c);
  if (done) done({});
}

void Link::dialFailed(const std::shared_ptr<Connection>& c, Error cause) {
  if (c->dialEnded) return;
  c->dialEnded = true;
  c->resolving = false;
  // Undoes the attempt: a later Connect may try again.
  c->shut();
  c->stopPosting();
  {
    std::lock_guard lock(mu_);
    if (conn_ == c) conn_.reset();
  }
  auto done = std::move(c->dialDone);
  if (done) done(std::unexpected(dialError(c->dialURL, done_ ? closedError() : std::move(cause))));
}

}  // namespace kolvi::transport
