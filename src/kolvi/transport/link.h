#pragma once
// The connection behind transport::Client: its reader, its writes and its life
// cycle, on a strand of its runtime (its own or a shared one). Private to the
// library; Client (kolvi/transport/client.h) is its public face and says what may
// run at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kolvi/common/error.h"
#include "kolvi/transport/client.h"
#include "kolvi/transport/dispatcher.h"
#include "kolvi/transport/packet.h"
#include "kolvi/transport/runtime.h"
#include "kolvi/transport/runtime_impl.h"
#include "kolvi/transport/subscription.h"

namespace kolvi::transport {

using Clock = std::chrono::steady_clock;
using Timer = net::basic_waitable_timer<Clock, net::wait_traits<Clock>, Strand>;

// Counts what still runs on a link's behalf on its runtime (its connections,
// each released by the last handler that holds it, and the link's own
// handlers), so that Close and the destructor can wait until all of it is over.
class Pending {
 public:
  class Token {
   public:
    explicit Token(Pending& p) : p_(p) { p_.add(); }
    ~Token() { p_.remove(); }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;

   private:
    Pending& p_;
  };
  void add();
  void remove();
  void waitNone();

 private:
  std::mutex mu_;
  std::condition_variable none_;
  int count_ = 0;
};

class Link {
 public:
  Link(std::string clientID, uint32_t deviceID, ClientOptions options);
  ~Link();

  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The calls of Client, which documents them.
  std::expected<void, Error> Connect(std::string_view ip);
  std::expected<void, Error> ConnectURL(std::string_view url);
  std::expected<Packet, Error> Send(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                    std::chrono::milliseconds timeout, std::stop_token stop);
  std::expected<void, Error> SendAsync(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                       std::chrono::milliseconds timeout, ReplyCallback done,
                                       std::stop_token stop);
  std::expected<void, Error> SendNotify(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                        std::chrono::milliseconds timeout);
  std::expected<void, Error> SendFrame(std::string_view bytes, bool text,
                                       std::chrono::milliseconds timeout);
  std::expected<void, Error> SendFrameAsync(std::string bytes, bool text,
                                            std::function<void(std::expected<void, Error>)> done);
  SubscriberQueue Subscribe(SubscribeOptions options);
  std::expected<void, Error> Close();
  std::expected<void, Error> Finish(std::chrono::milliseconds timeout);
  bool IsConnected() const;
  std::shared_future<Error> Ended() const;
  void SetDebug(bool on) { debug_ = on; }
  bool Debug() const { return debug_; }
  const ClientOptions& Options() const { return options_; }

  // For ReconnectingClient, which runs its supervision on this link's strand.
  // Dials without waiting: `done` is told once, on the strand, unless this
  // returns an error (then never). `connectWithin`, when above 0, bounds the TCP
  // connect alone (within handshakeTimeout, which bounds the whole dial).
  using DialDone = std::function<void(std::expected<void, Error>)>;
  std::expected<void, Error> ConnectAsync(std::string_view url, DialDone done,
                                          std::chrono::milliseconds connectWithin = {});
  // Runs `fn` on the strand (starting the runtime if need be).
  std::expected<void, Error> Post(std::function<void()> fn);
  // On the strand: runs `fn` there after `d`, unless Close comes first (then at
  // once, after Close's own step); false, and nothing runs, after Close.
  bool After(std::chrono::milliseconds d, std::function<void()> fn);
  // Told on the strand of each connection's end, after Ended() is ready; set
  // before the first dial.
  void OnEnd(std::function<void(const Error&)> fn) { onEnd_ = std::move(fn); }
  // True on a thread of this link's runtime: a blocking call there would hold a
  // thread that callbacks need.
  bool onRuntime() const;
  // Keeps LastHeard even with the liveness off; before the first dial.
  void TrackHeard() { trackHeard_ = true; }
  // When anything last came from the peer on any connection (the epoch when
  // nothing ever did). From any thread.
  Clock::time_point LastHeard() const {
    return Clock::time_point(Clock::duration(heardAt_.load(std::memory_order_relaxed)));
  }

 private:
  struct Connection;
  struct EndSignal;
  struct WriteTicket;

  // Counts the blocking calls in progress, so that the destructor can wait for
  // them to return.
  class Call {
   public:
    explicit Call(Link& link);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    Link& link_;
  };

  // The connection once its handshake succeeded, else null.
  std::shared_ptr<Connection> open() const;
  // True in a handler of this link (one of its callbacks).
  bool onIoThread() const;
  // Makes the runtime (unless the options give one) and starts its threads.
  std::expected<void, Error> startRuntime();
  // The blocking call's refusal on a thread of the runtime.
  Error wouldBlock(std::string_view call) const;
  // The dial's steps on the strand.
  void dialOn(const std::shared_ptr<Connection>& c, std::shared_ptr<Connection> previous,
              std::string name, uint16_t port, std::string hostHeader, std::string target,
              Clock::time_point deadline);
  void spawnDial(const std::shared_ptr<Connection>& c,
                 std::vector<net::ip::tcp::endpoint> endpoints, std::string hostHeader,
                 std::string target);
  // Once per dial: the handshake's end (or the cause of its failure).
  void dialEnded(const std::shared_ptr<Connection>& c, beast::error_code ec);
  void dialFailed(const std::shared_ptr<Connection>& c, Error cause);
  // Queues a request's write and, on the strand in the write's order, its
  // waiter; the common part of Send and SendAsync.
  std::expected<std::shared_ptr<WriteTicket>, Error> request(
      const std::shared_ptr<Connection>& c, uint32_t cmd, std::string bytes,
      const std::shared_ptr<Waiter>& waiter,
      std::function<void(const std::shared_ptr<Connection>&)> onQueued);
  // Queues one message as given on `c` (null: not connected); the common part of
  // SendFrame and SendFrameAsync. `ticketOut`, if given, gets the write's ticket.
  std::expected<void, Error> queueFrame(const std::shared_ptr<Connection>& c, std::string bytes,
                                        bool text,
                                        std::function<void(std::expected<void, Error>)> done,
                                        std::shared_ptr<WriteTicket>* ticketOut);
  // Starts the reader of a connection just opened, on its strand.
  void startReader(Connection& c);
  void readLoop(Connection& c);
  // A full Wait queue holds the packet just read: no next read, no liveness.
  void pauseReader(Connection& c);
  // There is room again (posted by the consumer): the held packet, then the reads.
  void resumeReader(Connection& c);
  // The reader's end, on the strand: why the connection is over.
  void readerEnded(Connection& c, Error cause, bool logIt = true,
                   ErrorKind endKind = ErrorKind::Closed);
  void startLiveness(Connection& c);
  void onLivenessTimer(Connection& c);

  const std::string clientID_;
  const uint32_t deviceID_;
  const ClientOptions options_;

  // Before what runs on it, so that it goes after: every handler of this link
  // has ended before the runtime (and with a link's own, its thread) goes.
  std::shared_ptr<Runtime> runtime_;  // guarded by mu_; set once
  std::atomic<Runtime::Impl*> rt_{nullptr};
  std::unique_ptr<Strand> strand_;  // set once with runtime_
  std::atomic<Strand*> strandAt_{nullptr};
  std::unique_ptr<Timer> wake_;  // After's timer, on the strand
  Pending pending_;
  std::function<void(const Error&)> onEnd_;

  mutable std::mutex mu_;  // guards conn_, opened_, end_ and epochs_
  std::shared_ptr<Connection> conn_;
  bool opened_ = false;
  std::shared_ptr<EndSignal> end_;  // of the connection open now, or of the next one
  uint64_t epochs_ = 0;             // connections made so far

  Dispatcher dispatcher_;  // the waiter table and the subscribers

  std::atomic<bool> done_{false};  // the closing signal: raised by Close, once
  std::atomic<bool> connected_{false};
  std::atomic<bool> debug_{false};
  bool trackHeard_ = false;
  std::atomic<Clock::rep> heardAt_{0};  // LastHeard, set on the strand

  std::mutex callsMu_;
  std::condition_variable callsDone_;
  int calls_ = 0;  // blocking calls in progress; guarded by callsMu_
};

}  // namespace kolvi::transport
