// The life cycle of a link: its runtime and strand (made at the first dial), the
// count of what runs on its behalf, Close and Finish, and the calls that send
// (Send, SendAsync, SendNotify) or subscribe. The calls run on the caller's
// thread and hand their work to the link's strand (its "io thread"); Close waits
// until every handler of the link has run, but on a thread of the runtime.

#include "kolvi/transport/link_connection.h"

#include "kolvi/common/deadline.h"
#include "kolvi/transport/envelope.h"

namespace kolvi::transport {

void Pending::add() {
  std::lock_guard lock(mu_);
  ++count_;
}

void Pending::remove() {
  std::lock_guard lock(mu_);
  if (--count_ == 0) none_.notify_all();
}

void Pending::waitNone() {
  std::unique_lock lock(mu_);
  none_.wait(lock, [this] { return count_ == 0; });
}

void Link::Connection::stopPosting(std::optional<Error> why) {
  std::lock_guard lock(postMu);
  if (stopping) return;
  stopping = true;
  stoppedBy = std::move(why);
}

Error Link::Connection::refusal() {
  std::lock_guard lock(postMu);
  if (stoppedBy) return Error("ws write", *stoppedBy, ErrorKind::Closed);
  return Error("ws write", Error("use of closed network connection"), ErrorKind::Closed);
}

beast::error_code Link::Connection::shut() {
  beast::error_code ignored, ec;
  closingTimer.cancel();
  liveTimer.cancel();
  dialTimer.cancel();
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

Link::Connection::~Connection() = default;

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
    {
      std::lock_guard lock(mu_);
      conn_.reset();
    }
    // Every handler of this link has run before its members (the strand, the
    // runtime) go.
    pending_.waitNone();
  } catch (const std::exception& e) {
    log::Printf("[WS] close failed: {}", e.what());
  }
}

bool Link::onIoThread() const {
  const Strand* strand = strandAt_.load(std::memory_order_acquire);
  return strand && strand->running_in_this_thread();
}

bool Link::onRuntime() const {
  const Runtime::Impl* rt = rt_.load(std::memory_order_acquire);
  return rt && rt->OnThread();
}

Error Link::wouldBlock(std::string_view call) const {
  if (onIoThread()) {
    return Error(fmt::format("{} from a callback of the connection: it would wait for the thread "
                             "it runs on (SendAsync does not wait)",
                             call),
                 ErrorKind::WouldBlock);
  }
  return Error(fmt::format("{} from a callback of another client on the same runtime: it would "
                           "hold a thread that the runtime's clients share (SendAsync does not "
                           "wait)",
                           call),
               ErrorKind::WouldBlock);
}

std::expected<void, Error> Link::startRuntime() {
  std::lock_guard lock(mu_);
  if (!runtime_) {
    runtime_ = options_.runtime ? options_.runtime : Runtime::Create(1);
    if (!runtime_) {
      return std::unexpected(
          Error("start the connection's thread: out of memory", ErrorKind::DialFailed));
    }
  }
  if (auto started = runtime_->impl().Start(); !started) return started;
  if (!strand_) {
    strand_ = std::make_unique<Strand>(net::make_strand(runtime_->impl().ioc()));
    strandAt_.store(strand_.get(), std::memory_order_release);
    rt_.store(&runtime_->impl(), std::memory_order_release);
  }
  return {};
}

std::expected<void, Error> Link::Post(std::function<void()> fn) {
  if (auto started = startRuntime(); !started) return started;
  net::post(*strand_,
            [token = std::make_shared<Pending::Token>(pending_), fn = std::move(fn)] { fn(); });
  return {};
}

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

Error timedOut(uint32_t cmd) {
  return Error(fmt::format("timeout waiting for response to cmd {}", cmd), ErrorKind::Timeout);
}
Error cancelled(uint32_t cmd) {
  return Error(fmt::format("request for cmd {} cancelled", cmd), ErrorKind::Cancelled);
}

}  // namespace

std::expected<Packet, Error> Link::Send(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                        std::chrono::milliseconds timeout, std::stop_token stop) {
  if (onRuntime()) return std::unexpected(Error("ws write", wouldBlock("Send")));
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
  auto result = waiter->WaitUntil(deadline);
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
    std::optional<Timer> timer;
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    std::shared_ptr<WriteTicket> ticket;
  };
  auto state = std::make_shared<State>();
  auto waiter =
      std::make_shared<Waiter>(c->epoch, [this, state, weak = std::weak_ptr<Connection>(c),
                                          done = std::move(done)](std::expected<Packet, Error> r) {
        if (state->timer) state->timer->cancel();
        auto conn = weak.lock();
        if (!r && state->ticket && conn) conn->giveUp(state->ticket);
        // What the callback throws ends its connection, as it would have ended
        // the connection's own thread; the runtime's threads go on.
        try {
          done(std::move(r));
        } catch (const std::exception& e) {
          if (conn) {
            conn->submit([this, raw = conn.get(), why = std::string(e.what())] {
              readerEnded(*raw,
                          Error(fmt::format("exception on the connection's thread: {}", why)));
            });
          }
        }
      });
  const auto deadline = DeadlineAfter(timeout);
  auto ticket =
      request(c, cmd, std::move(*bytes), waiter,
              [this, state, waiter, cmd, deadline](const std::shared_ptr<Connection>& conn) {
                if (deadline == Clock::time_point::max()) return;
                state->timer.emplace(conn->strand);
                state->timer->expires_at(deadline);
                state->timer->async_wait([this, self = conn, waiter, cmd](beast::error_code ec) {
                  if (ec) return;
                  dispatcher_.Unregister(cmd, waiter);
                  waiter->Fail(timedOut(cmd));
                });
              });
  if (!ticket) return std::unexpected(std::move(ticket.error()));
  state->ticket = *ticket;
  if (stop.stop_possible()) {
    // The stop may come from any thread; the request ends on the io thread.
    state->onStop.emplace(
        stop, std::function<void()>([this, weak = std::weak_ptr<Connection>(c), waiter, cmd] {
          if (auto conn = weak.lock()) {
            conn->submit([this, waiter, cmd] {
              dispatcher_.Unregister(cmd, waiter);
              waiter->Fail(cancelled(cmd));
            });
          }
        }));
  }
  return {};
}

std::expected<void, Error> Link::SendNotify(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                            std::chrono::milliseconds timeout) {
  if (onRuntime()) return std::unexpected(Error("ws write", wouldBlock("SendNotify")));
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
  {
    std::lock_guard lock(callsMu_);  // a wait in After (which looks at done_) ends
  }
  callsDone_.notify_all();
  std::shared_ptr<Connection> c;
  std::shared_ptr<EndSignal> end;
  {
    std::lock_guard lock(mu_);
    c = conn_;
    end = end_;
  }
  connected_ = false;
  // What waits ends on the strand where there is one, so that SendAsync's
  // callbacks run there; without one nothing runs on the runtime, and it all
  // ends here.
  // The step holds the connection: it goes before the wait for the connection's
  // release below.
  beast::error_code ec;
  {
    auto step = [this, first, c, end] {
      if (first) {
        dispatcher_.FailAll(closedError());
        dispatcher_.CloseAll();
        end->raise(closedError());
      }
      if (wake_) wake_->cancel();
      if (!c) return beast::error_code();
      auto ec = c->cancel();
      if (c->resolving) dialEnded(c, net::error::operation_aborted);  // not waiting for the lookup
      return ec;
    };
    Strand* strand = strandAt_.load(std::memory_order_acquire);
    if (strand && onIoThread()) {
      // In a callback: the rest runs once the callback returns, and whoever waits
      // for it (a Close from another thread, the destructor) waits for that.
      ec = step();
    } else if (strand) {
      auto closed = std::make_shared<std::promise<beast::error_code>>();
      auto result = closed->get_future();
      net::post(*strand, [token = std::make_shared<Pending::Token>(pending_),
                          step = std::move(step), closed] { closed->set_value(step()); });
      // On a thread of the runtime (a callback of another client) the step runs
      // after this returns: waiting for it could hold the very thread it needs.
      if (!onRuntime()) ec = result.get();
    } else {
      step();
    }
  }
  if (c) c->stopPosting(closedError());
  {
    std::lock_guard lock(mu_);
    if (conn_ == c) conn_.reset();
  }
  c.reset();
  if (!onRuntime()) pending_.waitNone();
  if (ec) return std::unexpected(Error(ec.message(), ec));
  return {};
}

bool Link::After(std::chrono::milliseconds d, std::function<void()> fn) {
  if (done_) return false;
  if (!wake_) {
    try {
      wake_ = std::make_unique<Timer>(*strand_);
    } catch (const std::exception&) {
      // No timer without a reactor, and no reactor without descriptors: the
      // wait holds this thread instead. Nothing else on the runtime has a socket
      // or a timer then, so nothing else waits for it. Close ends it.
      std::unique_lock lock(callsMu_);
      callsDone_.wait_until(lock, DeadlineAfter(d), [this] { return done_.load(); });
      lock.unlock();
      net::post(*strand_,
                [token = std::make_shared<Pending::Token>(pending_), fn = std::move(fn)] { fn(); });
      return true;
    }
  }
  wake_->expires_after(d);
  wake_->async_wait([token = std::make_shared<Pending::Token>(pending_),
                     fn = std::move(fn)](beast::error_code) { fn(); });
  return true;
}

std::expected<void, Error> Link::Finish(std::chrono::milliseconds timeout) {
  if (onRuntime()) return Close();  // nothing can be waited for there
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
