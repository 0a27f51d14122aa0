#pragma once
// The connection behind transport::Client: its io thread, its reader, its writes
// and its life cycle. Private to the library; Client (kolvi/transport/client.h)
// is its public face and says what may run at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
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
  Link(std::string clientID, uint32_t deviceID);
  ~Link();

  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The calls of Client, which documents them.
  std::expected<void, Error> Connect(std::string_view ip);
  std::expected<void, Error> ConnectURL(std::string_view url);
  std::expected<Packet, Error> Send(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                    std::chrono::milliseconds timeout);
  std::expected<void, Error> SendNotify(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                        std::chrono::milliseconds timeout);
  SubscriberQueue SubscribeNotifications(DropObserver onDrop);
  std::expected<void, Error> Close();
  bool IsConnected() const;
  std::shared_future<Error> Ended() const { return ended_; }
  void SetDebug(bool on) { debug_ = on; }
  bool Debug() const { return debug_; }

 private:
  struct Connection;

  // The connection once its handshake succeeded, else null.
  std::shared_ptr<Connection> open() const;
  void readLoop(Connection& c);
  // The reader's end, on the io thread: why the connection is over.
  void readerEnded(Connection& c, Error cause, bool logIt = true);
  void raiseEnded(const Error& why);

  const std::string clientID_;
  const uint32_t deviceID_;

  mutable std::mutex mu_;  // guards conn_ and opened_
  std::shared_ptr<Connection> conn_;
  bool opened_ = false;

  Dispatcher dispatcher_;   // the waiter table and the subscribers
  AdaptiveSpin replySpin_;  // how soon replies have been coming

  std::atomic<bool> done_{false};  // the closing signal: raised by Close, once
  std::atomic<bool> connected_{false};
  std::atomic<bool> debug_{false};

  std::promise<Error> endedPromise_;
  std::shared_future<Error> ended_ = endedPromise_.get_future().share();
  std::atomic<bool> endedRaised_{false};
};

}  // namespace kolvi::transport
