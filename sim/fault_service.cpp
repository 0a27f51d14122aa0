#include "fault_service.h"

#include <chrono>
#include <deque>
#include <list>
#include <string>

#include "control_service.h"
#include "endpoint_text.h"
#include "gated_socket.h"
#include "kolvi/common/listen.h"
#include "kolvi/common/logger.h"
#include "kolvi/proto/codec.h"
#include "kolvi/proto/kolvi.pb.h"
#include "listen.h"
#include "open_sockets.h"
#include "packets.h"
#include "scenario.h"
#include "tcp_reset.h"

namespace sim {

using namespace kolvi;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Messages waiting for a connection that does not read: past this many the
// connection is closed rather than left to grow without end.
constexpr size_t kMostQueuedMessages = 100000;
// Nor is one whose oldest message has waited this long: a client that went away
// in a network outage, whose connection TCP would hold for some 15 minutes,
// gathering 10 notifications a second. Well past any silence a client waits out.
constexpr std::chrono::seconds kLongestUnsent{60};

struct QueuedMessage {
  std::string bytes;
  uint64_t number = 0;  // the notification's number; 0 for an answer
  std::chrono::steady_clock::time_point queued{};
};

}  // namespace

struct FaultConnection {
  // Members are initialised in the order they are declared, so peer has to stay above ws: its text
  // is read from the socket before the socket is moved away. The timer in turn needs the executor
  // of a finished ws.
  FaultConnection(tcp::socket socket, Gate& gate)
      : peer(EndpointText(socket)),
        ws(std::move(socket), gate),
        wake(ws.get_executor(), net::steady_timer::time_point::max()) {}

  std::string peer;
  websocket::stream<GatedSocket> ws;
  net::steady_timer wake;  // never expires: cancelled when there is something to write
  std::deque<QueuedMessage> outbox;
  bool ready = false;  // the WebSocket handshake is over: notifications go out
  bool ended = false;
  // The numbered notifications written, the first and the last.
  uint64_t first = 0, last = 0, count = 0;
};

using Connection = std::shared_ptr<FaultConnection>;

struct FaultService::Impl {
  // Only a reference to the images is kept, so they must outlive the service. The coroutines use
  // this object through a plain pointer and need it alive as long as ioc runs them.
  Impl(net::io_context& ioc, const net::ip::address& address, FaultSettings settings,
       const Images& images)
      : ioc(ioc),
        address(address),
        settings(std::move(settings)),
        images(images),
        normal(*FindScenario("normal")),
        control(ioc),
        mjpeg(ioc),
        gate(ioc.get_executor()) {}

  net::io_context& ioc;
  net::ip::address address;
  FaultSettings settings;
  const Images& images;
  const Scenario& normal;
  tcp::acceptor control, mjpeg;
  OpenSockets mjpegOpen;
  Gate gate;
  std::list<Connection> connections;  // every control connection open, handshake or not
  bool delaying = false;
  uint64_t lastNumber = 0;  // the last notification number given out
  Clock::time_point start;

  std::string Now() const {
    return Seconds(std::chrono::duration_cast<milliseconds>(Clock::now() - start));
  }

  void SpawnServices() {
    net::co_spawn(ioc, AcceptControl(), net::detached);
    net::co_spawn(ioc, ServeMjpeg(mjpeg, normal, images, &mjpegOpen), net::detached);
  }

  net::awaitable<void> AcceptControl() {
    while (true) {
      beast::error_code ec;
      tcp::socket socket = co_await control.async_accept(Await(ec));
      if (ec) co_return;  // closed by a reboot, or the simulator stops
      socket.set_option(tcp::no_delay(true), ec);
      // Listed before its handshake, so a reset or a reboot ends it too; notifications pass it by
      // until ready is set.
      auto c = std::make_shared<FaultConnection>(std::move(socket), gate);
      connections.push_back(c);
      net::co_spawn(ioc, Session(c), net::detached);
    }
  }

  // The handshake, then the requests one by one; a writer of its own sends what
  // the connection is given.
  net::awaitable<void> Session(Connection c) {
    beast::error_code ec;
    // A connection that comes in a half-open span waits, unread, for its end.
    while (!gate.open()) co_await gate.AsyncWaitForOpen(Await(ec));
    if (c->ended) co_return;
    // The handshake gets ten seconds, counted from async_accept and not from the wait above. There
    // is no idle limit and no keep-alive ping, so a silent client is kept.
    c->ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(10),
                                                     websocket::stream_base::none(), false});
    c->ws.read_message_max(size_t{1024} * 1024);
    c->ws.auto_fragment(false);
    c->ws.binary(true);
    co_await c->ws.async_accept(Await(ec));
    if (ec) co_return End(c, "handshake failed: " + ec.message());
    log::Printf("sim: control connection from {}", c->peer);
    c->ready = true;
    // Beast allows one write at a time on a WebSocket stream, so from here on messages leave only
    // through Write, and the other coroutines use Enqueue.
    net::co_spawn(ioc, Write(c), net::detached);

    beast::flat_buffer buffer;
    while (!c->ended) {
      co_await c->ws.async_read(buffer, Await(ec));
      if (ec) co_return End(c, ec.message());
      auto data = buffer.cdata();
      WsPacket request;
      auto decoded = proto::Decode(
          std::string_view(static_cast<const char*>(data.data()), data.size()), request);
      buffer.consume(buffer.size());
      if (!decoded) {
        log::Printf("sim: undecodable message from {}: {}", c->peer, decoded.error().message());
        continue;
      }
      log::Printf("sim: recv cmd={} module={} type={} data={} bytes from {}", request.cmd(),
                  request.module_id(), request.type(), request.data().size(), c->peer);
      std::vector<std::string> replies{Bytes(AnswerTo(request))};
      if (auto stream = StreamTypeFor(request)) replies.push_back(Bytes(*stream));
      // The flag is read when the request arrives. With a delay of 12 s, a request made 3 s before
      // the span ends is answered 9 s after it, behind the prompt answers to requests made in
      // between.
      if (delaying) {
        net::co_spawn(ioc, Late(c, std::move(replies)), net::detached);
      } else {
        for (std::string& r : replies) Enqueue(c, {std::move(r)});
      }
    }
  }

  net::awaitable<void> Late(Connection c, std::vector<std::string> replies) {
    beast::error_code ec;
    net::steady_timer timer(ioc, settings.answerDelay);
    co_await timer.async_wait(Await(ec));
    for (std::string& r : replies) Enqueue(c, {std::move(r)});
  }

  net::awaitable<void> Write(Connection c) {
    beast::error_code ec;
    while (true) {
      while (c->outbox.empty() && !c->ended) co_await c->wake.async_wait(Await(ec));
      if (c->ended) co_return;
      // The message is moved out first because End may clear the outbox during the write, and the
      // bytes must live until the write completes.
      QueuedMessage next = std::move(c->outbox.front());
      c->outbox.pop_front();
      co_await c->ws.async_write(net::buffer(next.bytes), Await(ec));
      if (ec) co_return End(c, "write error: " + ec.message());
      if (next.number != 0) {
        // Counted only once the write has succeeded: after 5, 6 and 7, first is 5, last is 7 and
        // count is 3. Messages still queued at the end are left out.
        if (c->count++ == 0) c->first = next.number;
        c->last = next.number;
      }
    }
  }

  void Enqueue(const Connection& c, QueuedMessage message) {
    if (c->ended) return;
    if (c->outbox.size() >= kMostQueuedMessages) {
      return End(c, fmt::format("falls behind, {} messages unsent", c->outbox.size()));
    }
    const auto now = std::chrono::steady_clock::now();
    if (!c->outbox.empty() && now - c->outbox.front().queued >= kLongestUnsent) {
      return End(c, fmt::format("takes nothing for {} s, {} messages unsent",
                                kLongestUnsent.count(), c->outbox.size()));
    }
    message.queued = now;
    c->outbox.push_back(std::move(message));
    c->wake.cancel();
  }

  // One numbered notification to every connection past its handshake; no number
  // is used up when there is none.
  void Notify() {
    // A copy, since Enqueue may call End, which removes the connection from the list being walked.
    std::vector<Connection> to;
    for (const Connection& c : connections) {
      if (c->ready) to.push_back(c);
    }
    if (to.empty()) return;
    uint64_t number = ++lastNumber;
    std::string bytes = Bytes(SequencePacket(number));
    for (const Connection& c : to) Enqueue(c, {bytes, number});
  }

  // The steady stream, on deadlines counted from the start; none in a half-open
  // span, and ticks missed while the simulator was busy are skipped, not caught up.
  net::awaitable<void> Stream() {
    beast::error_code ec;
    const milliseconds period = settings.notifyEvery;
    net::steady_timer timer(ioc);
    Clock::time_point due = start;
    while (true) {
      due += period;
      Clock::time_point now = Clock::now();
      // With a period of 100 ms, a deadline of 200 and the time at 470, two whole periods and one
      // more are added, giving 500: the next deadline after now, still on the grid.
      if (due < now) due += (now - due) / period * period + period;
      timer.expires_at(due);
      co_await timer.async_wait(Await(ec));
      if (gate.open()) Notify();
    }
  }

  // The connection's end, once: its socket closed (reset first when `reset`), its
  // writer woken to leave, and its numbers logged.
  void End(const Connection& c, const std::string& why, bool reset = false) {
    // Closing the socket makes a pending read or write fail, and its coroutine then calls End
    // again; that call stops here, so the first reason is the one logged. The argument must not
    // refer into the list itself, as remove destroys that element.
    if (c->ended) return;
    c->ended = true;
    connections.remove(c);
    tcp::socket& socket = beast::get_lowest_layer(c->ws);
    if (reset) {
      ResetConnection(socket);
    } else {
      beast::error_code ec;
      socket.close(ec);
    }
    c->wake.cancel();
    c->outbox.clear();
    log::Printf("sim: control connection from {} ended: {}", c->peer, why);
    if (c->count == 0) {
      log::Printf("seq: {} none sent", c->peer);
    } else {
      log::Printf("seq: {} first {} last {} count {}", c->peer, c->first, c->last, c->count);
    }
  }

  void EndAll(const std::string& why, bool reset) {
    std::vector<Connection> all(connections.begin(), connections.end());
    for (const Connection& c : all) End(c, why, reset);
  }

  // Listens again after a reboot, trying every half second while the ports are
  // taken.
  net::awaitable<void> Relisten(const PlannedFault& f) {
    beast::error_code ec;
    net::steady_timer timer(ioc);
    bool told = false;
    while (true) {
      auto c = kolvi::Listen(control, address, kControlPort);
      // When the control port fails, the MJPEG port is not tried and m carries the same error.
      // Both are closed before the next try, as one may have opened. If the ports come free 1.2 s
      // after the first try, the fourth, at about 1.5 s, succeeds.
      auto m = c ? kolvi::Listen(mjpeg, address, kMjpegPort) : c;
      if (c && m) break;
      if (!told)
        log::Printf("fault: #{} reboot: {}; trying again", f.number, c ? m.error() : c.error());
      told = true;
      control.close(ec);
      mjpeg.close(ec);
      timer.expires_after(milliseconds(500));
      co_await timer.async_wait(Await(ec));
    }
    SpawnServices();
  }

  size_t Ready() const {
    size_t n = 0;
    for (const Connection& c : connections) n += c->ready ? 1 : 0;
    return n;
  }

  // What a fault is about to do, for its first line, logged before its effects.
  std::string Describe(const PlannedFault& f) const {
    switch (f.kind) {
      case FaultKind::Reset: return fmt::format("{} connections reset", connections.size());
      case FaultKind::HalfOpen: return fmt::format("{} connections held", connections.size());
      case FaultKind::Reboot:
        return fmt::format("not listening, {} control and {} MJPEG connections closed",
                           connections.size(), mjpegOpen.size());
      case FaultKind::Delay: return "requests answered " + Seconds(settings.answerDelay) + " late";
      case FaultKind::Burst:
        if (Ready() == 0) return "no connection to send to";
        return fmt::format("{} notifications to each of {} connections", settings.burstSize,
                           Ready());
    }
    return {};
  }

  void Begin(const PlannedFault& f) {
    beast::error_code ec;
    switch (f.kind) {
      case FaultKind::Reset: EndAll("reset", true); return;
      case FaultKind::HalfOpen: gate.Shut(); return;
      case FaultKind::Reboot:
        control.close(ec);
        mjpeg.close(ec);
        EndAll("reboot", false);
        mjpegOpen.CloseAll();
        return;
      case FaultKind::Delay: delaying = true; return;
      case FaultKind::Burst:
        // The loop does not suspend, so the whole burst can be queued before a writer gets its
        // turn; a burst above kMostQueuedMessages ends the connections.
        for (unsigned i = 0; i < settings.burstSize; ++i) Notify();
        return;
    }
  }

  net::awaitable<void> RunPlan() {
    beast::error_code ec;
    net::steady_timer timer(ioc);
    for (const PlannedFault& f : settings.plan) {
      // Times count from the start and faults do not overlap: one planned at 35 s, inside a span
      // from 10 s to 40 s, begins at 40 s. Its own end stays where it was planned, so its span
      // gets shorter.
      timer.expires_at(start + f.at);
      co_await timer.async_wait(Await(ec));
      std::string span = HasSpan(f.kind) ? " for " + Seconds(f.span) : "";
      log::Printf("fault: #{} {} at {}{}: {}", f.number, KindName(f.kind), Now(), span,
                  Describe(f));
      Begin(f);
      if (HasSpan(f.kind)) {
        timer.expires_at(start + f.at + f.span);
        co_await timer.async_wait(Await(ec));
        if (f.kind == FaultKind::HalfOpen) gate.Open();
        if (f.kind == FaultKind::Delay) delaying = false;
        if (f.kind == FaultKind::Reboot) co_await Relisten(f);
      }
      log::Printf("fault: #{} {} ended at {}", f.number, KindName(f.kind), Now());
    }
    log::Printf("fault: plan done at {}", Now());
  }
};

FaultService::FaultService(net::io_context& ioc, const net::ip::address& address,
                           FaultSettings settings, const Images& images)
    : impl_(std::make_unique<Impl>(ioc, address, std::move(settings), images)) {}

FaultService::~FaultService() = default;

bool FaultService::Listen() {
  return sim::Listen(impl_->control, impl_->address, kControlPort) &&
         sim::Listen(impl_->mjpeg, impl_->address, kMjpegPort);
}

void FaultService::Start() {
  // Set before the coroutines are spawned, since Stream and RunPlan take their deadlines from it.
  impl_->start = Clock::now();
  impl_->SpawnServices();
  // Stream divides by the period, so it must not run with a period of zero.
  if (impl_->settings.notifyEvery.count() > 0) {
    net::co_spawn(impl_->ioc, impl_->Stream(), net::detached);
  }
  net::co_spawn(impl_->ioc, impl_->RunPlan(), net::detached);
}

// The acceptors, the schedule and the MJPEG connections are left as they are.
void FaultService::Stop() { impl_->EndAll("the simulator stops", false); }

}  // namespace sim
