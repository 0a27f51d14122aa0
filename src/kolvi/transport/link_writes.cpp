// The write queue of a link: the bytes reserved against maxQueuedWriteBytes,
// settled once, given up by a caller that stops waiting, and the queued writes
// pumped one at a time. reserve, settle and giveUp run on any thread; the queue
// itself on the link's strand (its io thread). SendFrame's calls on any thread but
// the runtime's.

#include "kolvi/transport/link_connection.h"

#include <algorithm>
#include <future>

#include "kolvi/common/deadline.h"

namespace kolvi::transport {

void Link::Connection::finishAfterWrites() {
  closeWhenWritten = true;
  pumpWrites();
}

void Link::Connection::startClose() {
  closeWhenWritten = false;
  if (ended || peerClosing) return;
  ws.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
}

std::expected<std::shared_ptr<Link::WriteTicket>, Error> Link::Connection::reserve(size_t size) {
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

bool Link::Connection::settle(WriteTicket& ticket) {
  if (ticket.settled.exchange(true)) return false;
  queuedBytes.fetch_sub(ticket.size, std::memory_order_relaxed);
  return true;
}

void Link::Connection::giveUp(const std::shared_ptr<WriteTicket>& ticket) {
  if (settle(*ticket)) submit([this] { purge(); });  // holds the connection
}

void Link::Connection::purge() {
  auto keep = writing && !writes.empty() ? writes.begin() + 1 : writes.begin();
  writes.erase(
      std::remove_if(keep, writes.end(), [](const Write& w) { return w.ticket->settled.load(); }),
      writes.end());
}

void Link::Connection::queueWrite(std::shared_ptr<WriteTicket> ticket, std::string bytes,
                                  WriteDone done, bool text) {
  if (ticket->settled) return;  // given up before it was queued
  writes.push_back({std::move(ticket), std::move(bytes), std::move(done), text});
  pumpWrites();
}

void Link::Connection::pumpWrites() {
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
  ws.async_write(net::buffer(writes.front().bytes),
                 [this, self = shared_from_this()](beast::error_code ec, size_t) {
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

std::expected<std::shared_ptr<Link::WriteTicket>, Error> Link::request(
    const std::shared_ptr<Connection>& c, uint32_t cmd, std::string bytes,
    const std::shared_ptr<Waiter>& waiter,
    std::function<void(const std::shared_ptr<Connection>&)> onQueued) {
  auto ticket = c->reserve(bytes.size());
  if (!ticket) return ticket;
  // The waiter joins the queue for its command number on the io thread, in the
  // order of the writes, so that the replies' order is the requests'. It is there
  // before the write starts, so a quick reply is not lost.
  bool posted = c->submit([this, c, cmd, waiter, ticket = *ticket, bytes = std::move(bytes),
                           onQueued = std::move(onQueued)]() mutable {
    if (waiter->ended() || ticket->settled) return;  // gave up before it was queued
    dispatcher_.Register(cmd, waiter);
    if (onQueued) onQueued(c);
    c->queueWrite(std::move(ticket), std::move(bytes),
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

// A message as given, on the requests' write queue; SendNotify's bounds and errors.
std::expected<void, Error> Link::SendFrame(std::string_view bytes, bool text,
                                           std::chrono::milliseconds timeout) {
  if (onRuntime()) return std::unexpected(Error("ws write", wouldBlock("SendFrame")));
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
  bool posted = c->submit(
      [c, ticket = *ticket, bytes = std::move(bytes), done = std::move(done), text]() mutable {
        if (ticket->settled) return;  // given up before it was queued: `done` is not told
        c->queueWrite(std::move(ticket), std::move(bytes), std::move(done), text);
      });
  if (!posted) {
    c->settle(**ticket);
    return std::unexpected(c->refusal());
  }
  return {};
}

}  // namespace kolvi::transport
