// The dial of a link: the URL, the name lookup (on a thread of its own, which
// may be abandoned), the TCP connect and the WebSocket handshake. Connect and
// ConnectURL run on the caller's thread; the connect and the handshake run on
// the connection's io thread, as a coroutine.

#include "kolvi/transport/link_connection.h"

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

void Link::Connection::timeOutDial() {
  if (dialed) return;  // just in time
  dialTimedOut = true;
  beast::error_code ignored;
  socket().close(ignored);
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

}  // namespace kolvi::transport
