#pragma once
// The connection behind transport::Client: its io thread, its reader, its writes
// and its life cycle. Private to the library; Client (kolvi/transport/client.h)
// is its public face and says what may run at once.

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

#include "kolvi/common/adaptive_spin.h"
#include "kolvi/common/error.h"
#include "kolvi/transport/client.h"
#include "kolvi/transport/dispatcher.h"
#include "kolvi/transport/packet.h"
#include "kolvi/transport/subscription.h"

namespace kolvi::transport {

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
  // True on the io thread of this link's connection (in a callback).
  bool onIoThread() const;
  // Queues a request's write and, on the io thread in the write's order, its
  // waiter; the common part of Send and SendAsync.
  std::expected<std::shared_ptr<WriteTicket>, Error> request(
      const std::shared_ptr<Connection>& c, uint32_t cmd, std::string bytes,
      const std::shared_ptr<Waiter>& waiter, std::function<void(Connection&)> onQueued);
  // Queues one message as given on `c` (null: not connected); the common part of
  // SendFrame and SendFrameAsync. `ticketOut`, if given, gets the write's ticket.
  std::expected<void, Error> queueFrame(const std::shared_ptr<Connection>& c, std::string bytes,
                                        bool text,
                                        std::function<void(std::expected<void, Error>)> done,
                                        std::shared_ptr<WriteTicket>* ticketOut);
  // Starts the reader of a connection just opened, on its io thread.
  void startReader(Connection& c, std::weak_ptr<Connection> self);
  void readLoop(Connection& c);
  // A full Wait queue holds the packet just read: no next read, no liveness.
  void pauseReader(Connection& c);
  // There is room again (posted by the consumer): the held packet, then the reads.
  void resumeReader(Connection& c);
  // The reader's end, on the io thread: why the connection is over.
  void readerEnded(Connection& c, Error cause, bool logIt = true,
                   ErrorKind endKind = ErrorKind::Closed);
  void startLiveness(Connection& c);
  void onLivenessTimer(Connection& c);

  const std::string clientID_;
  const uint32_t deviceID_;
  const ClientOptions options_;

  mutable std::mutex mu_;  // guards conn_, opened_, end_ and epochs_
  std::shared_ptr<Connection> conn_;
  bool opened_ = false;
  std::shared_ptr<EndSignal> end_;  // of the connection open now, or of the next one
  uint64_t epochs_ = 0;             // connections made so far

  Dispatcher dispatcher_;   // the waiter table and the subscribers
  AdaptiveSpin replySpin_;  // how soon replies have been coming

  std::atomic<bool> done_{false};  // the closing signal: raised by Close, once
  std::atomic<bool> connected_{false};
  std::atomic<bool> debug_{false};

  std::mutex callsMu_;
  std::condition_variable callsDone_;
  int calls_ = 0;  // blocking calls in progress; guarded by callsMu_
};

}  // namespace kolvi::transport
