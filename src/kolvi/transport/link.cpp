// The life cycle of a link: its io thread (start, run, the posting to it, the
// join), Connect's counterpart Close, Finish, and the calls that send (Send,
// SendAsync, SendNotify) or subscribe. The calls run on the caller's thread and
// hand their work to the connection's io thread; Close waits for that thread.

#include "kolvi/transport/link_connection.h"

#include "kolvi/common/adaptive_spin.h"
#include "kolvi/common/deadline.h"
#include "kolvi/transport/envelope.h"

namespace kolvi::transport {

thread_local const void* ioThreadOf = nullptr;

std::expected<void, Error> Link::Connection::start(const void* owner) {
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

void Link::Connection::run() {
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

void Link::Connection::stopPosting(std::optional<Error> why) {
  std::lock_guard lock(postMu);
  if (stopping) return;
  stopping = true;
  stoppedBy = std::move(why);
  work.reset();
}

Error Link::Connection::refusal() {
  std::lock_guard lock(postMu);
  if (stoppedBy) return Error("ws write", *stoppedBy, ErrorKind::Closed);
  return Error("ws write", Error("use of closed network connection"), ErrorKind::Closed);
}

void Link::Connection::join() {
  std::lock_guard lock(joinMu);
  if (thread.joinable() && !onThread(thread)) thread.join();
}

beast::error_code Link::Connection::shut() {
  beast::error_code ignored, ec;
  closingTimer.cancel();
  liveTimer.cancel();
  if (socket().is_open()) {
    socket().shutdown(Socket::shutdown_both, ignored);
    socket().close(ec);
  }
  return ec;
}

beast::error_code Link::Connection::cancel() {
  cancelled = true;
  return shut();
}

Link::Connection::~Connection() {
  stopPosting();
  join();
}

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
      end_(std::make_shared<EndSignal>()) {}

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

std::shared_ptr<Link::Connection> Link::open() const {
  std::lock_guard lock(mu_);
  return opened_ ? conn_ : nullptr;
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
