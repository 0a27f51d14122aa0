/*
 * Dials a WebSocket and reads its packets into a short queue on a thread of its own. Open runs the
 * io_context on the caller's thread until the dial ends, then hands it to that thread, where read
 * fills the queue and PopFor empties it from outside. When the queue is full the reading thread
 * itself blocks, so no further read is issued. One mutex guards the queue and the flags, and one
 * condition variable serves both sides, hence notify_all throughout.
 */
#include "direct_reader.h"

#include "kolvi/common/deadline.h"

#include "kolvi/proto/codec.h"
#include "kolvi/transport/ws_url.h"
#include "record/liveness.h"
#include "record/upstream.h"

namespace kolvi_cli {

namespace net = kolvi::net;
namespace beast = kolvi::beast;

namespace {

// The URL is taken by value because the coroutine outlives the call that starts it; the stream,
// failed and done are references, so they must last until it ends.
net::awaitable<void> DialInto(kolvi::websocket::stream<beast::tcp_stream>& ws,
                              kolvi::transport::WsUrl url, std::string urlText,
                              std::chrono::milliseconds timeout,
                              std::optional<kolvi::Error>& failed, bool& done) {
  auto dialed = co_await kolvi::record::Dial(ws, url, urlText, timeout);
  if (!dialed) failed = dialed.error();
  done = true;
}

}  // namespace

DirectReader::DirectReader()
    : ws_(std::make_unique<kolvi::websocket::stream<beast::tcp_stream>>(ioc_)),
      ended_(endedPromise_.get_future().share()) {}

DirectReader::~DirectReader() { Close(); }

std::expected<std::unique_ptr<DirectReader>, kolvi::Error> DirectReader::Open(
    const std::string& url, std::chrono::milliseconds timeout, const std::atomic<bool>* stop) {
  auto parsed = kolvi::transport::ParseWsUrl(url);
  if (!parsed) return std::unexpected(kolvi::Error("connect", parsed.error()));
  std::unique_ptr<DirectReader> r(new DirectReader());
  std::optional<kolvi::Error> failed;
  bool done = false;
  net::co_spawn(r->ioc_, DialInto(*r->ws_, *parsed, url, timeout, failed, done), net::detached);
  // Until the dial ends, not until all work does: the stream's timers stay queued.
  // With `stop`, a look at it every 50 ms, while dialling only.
  while (!done) {
    // Closing the socket makes the pending step of the dial fail. The loop then runs the coroutine
    // to its end, because it still refers to failed and done, which go away with this return.
    if (stop && stop->load()) {
      r->ws_->next_layer().close();
      while (!done && r->ioc_.run_one() > 0) {
      }
      return std::unexpected(
          kolvi::Error("connect", kolvi::Error("interrupted"), kolvi::ErrorKind::Cancelled));
    }
    // A count of 0 from run_one_for can mean just that 50 ms went by; only a stopped context means
    // there is nothing left to run.
    if ((stop ? r->ioc_.run_one_for(std::chrono::milliseconds(50)) : r->ioc_.run_one()) == 0 &&
        r->ioc_.stopped()) {
      break;
    }
  }
  if (failed) return std::unexpected(kolvi::Error("connect", *failed));
  net::co_spawn(r->ioc_, r->read(), net::detached);
  // The raw pointer stays good when the unique_ptr is moved to the caller, and Close joins the
  // thread before the object goes.
  r->thread_ = std::thread([raw = r.get()] { raw->ioc_.run(); });
  return r;
}

net::awaitable<void> DirectReader::read() {
  auto live = kolvi::record::Liveness::Start(*ws_);
  beast::flat_buffer buffer;
  beast::error_code ec;
  while (true) {
    // From here on: the wait for room below is the printer's, not the peer's silence.
    live->Heard();
    co_await ws_->async_read(buffer, kolvi::Await(ec));
    if (ec) break;
    auto data = buffer.cdata();
    auto packet = std::make_shared<WsPacket>();
    bool ok = kolvi::proto::Decode(
                  std::string_view(static_cast<const char*>(data.data()), data.size()), *packet)
                  .has_value();
    buffer.consume(buffer.size());
    if (!ok) continue;
    // Waits for room: the next message is read only once this one is taken.
    std::unique_lock lock(mu_);
    // With 64 packets queued, the 65th is already decoded and waits here until PopFor takes one.
    // Close sets closing_ to end the wait, or its join would never return.
    changed_.wait(lock, [&] { return closing_ || queue_.size() < kCapacity; });
    if (closing_) {
      live->Stop();
      co_return;
    }
    queue_.push_back(std::move(packet));
    changed_.notify_all();
  }
  live->Stop();
  std::lock_guard lock(mu_);
  // Close may have given the end already, and a promise set twice throws.
  if (!over_) {
    over_ = true;
    endedPromise_.set_value(live->dead()
                                ? kolvi::Error("connection closed",
                                               kolvi::Error(kolvi::record::Liveness::Cause()),
                                               kolvi::ErrorKind::Timeout)
                                : kolvi::Error("connection closed", kolvi::Error(ec.message(), ec),
                                               kolvi::ErrorKind::Closed));
  }
  changed_.notify_all();  // a PopFor that waits learns of the end
}

// Packets still queued are given even after the end or an Interrupt. Nothing returned means a
// time-out, the end or an Interrupt alike; Ended tells the end apart.
std::optional<kolvi::transport::Packet> DirectReader::PopFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  // Woken by a packet, the connection's end or Interrupt; any time-out is fine.
  auto deadline = kolvi::DeadlineAfter(timeout);
  if (!changed_.wait_until(lock, deadline,
                           [&] { return !queue_.empty() || over_ || interrupted_; }) ||
      queue_.empty()) {
    return std::nullopt;
  }
  auto packet = std::move(queue_.front());
  queue_.pop_front();
  changed_.notify_all();
  return packet;
}

size_t DirectReader::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void DirectReader::Interrupt() {
  std::lock_guard lock(mu_);
  interrupted_ = true;
  changed_.notify_all();
}

void DirectReader::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    if (!over_) {
      over_ = true;
      endedPromise_.set_value(kolvi::Error("connection closed", kolvi::ErrorKind::Closed));
    }
    changed_.notify_all();
  }
  // Stopping the context does not wake a thread blocked in the wait for room, so closing_ is set
  // and notified first. The lock is released before the join because read needs it to leave that
  // wait.
  ioc_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kolvi_cli
