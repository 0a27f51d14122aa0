// The reader of a link: the read loop that hands each message to the
// dispatcher, its pause while a FullQueue::Wait queue is full and its resume, the
// closing handshake's time-out, and the reader's end, which ends the connection.
// All on the link's strand (its io thread).

#include "kolvi/transport/link_connection.h"

namespace kolvi::transport {

void Link::Connection::startClosingTimer() {
  closingTimer.expires_after(options.closingTimeout);
  closingTimer.async_wait([this, self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    closingTimedOut = true;
    shut();
  });
}

void Link::startReader(Connection& c) {
  // The hook outlives the connection in the queues it armed: it holds it weakly,
  // and posts nothing once the connection is stopping.
  c.resume = std::make_shared<const std::function<void()>>([this, self = c.weak_from_this()] {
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
  auto onRead = [this, &c, self = c.shared_from_this()](beast::error_code ec, size_t n) {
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
      return readerEnded(c,
                         Error(fmt::format("no answer from the telescope for {} s",
                                           std::chrono::duration<double>(c.deadAfter).count()),
                               timedOut, ErrorKind::Timeout),
                         true, ErrorKind::Timeout);
    }
    if (ec) return readerEnded(c, Error(ec.message(), ec));
    if (c.options.maxMessageBytes > 0 && c.gathered.size() + n > c.options.maxMessageBytes) {
      beast::error_code tooBig = websocket::error::message_too_big;
      return readerEnded(c, Error(tooBig.message(), tooBig));
    }
    if (c.options.deadLinkTimeout.count() > 0 || c.options.pingInterval.count() > 0 || c.heardAt) {
      c.heard(Clock::now());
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
  // Nothing more is posted: a later call is refused at once, with the cause.
  c.stopPosting(cause);
  connected_ = false;
  Error why = closedError();
  if (done_) {
    dispatcher_.FailAll(why);
  } else {
    dispatcher_.FailAll(Error("connection closed", cause, ErrorKind::Closed));
    dispatcher_.MarkGap();
    why = Error("connection closed", std::move(cause), endKind);
  }
  if (c.end) c.end->raise(why);
  if (onEnd_) onEnd_(why);
}

}  // namespace kolvi::transport
