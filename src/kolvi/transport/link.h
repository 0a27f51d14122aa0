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

  // Opens ws://ip:9900/?client_id=ID and starts the reader.
  std::expected<void, Error> Connect(std::string_view ip);

  // Opens any ws:// URL (host, optional port, path and query, sent as given) and
  // starts the reader; Connect in its general form. Failures read "ws dial URL: ...".
  // After Close it fails without dialling; a Close while it runs ends it.
  std::expected<void, Error> ConnectURL(std::string_view url);

  // Sends one request packet and waits for the packet with the same command number,
  // at most `timeout`. Ends at once when the connection ends.
  std::expected<Packet, Error> Send(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                    std::chrono::milliseconds timeout);

  // Sends one request packet without waiting for any answer; waits at most
  // `timeout` for the write itself.
  std::expected<void, Error> SendNotify(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                        std::chrono::milliseconds timeout = WriteTimeout);

  // A new queue that is offered every packet decoded from now on, until its last
  // handle is let go. `onDrop`, if given, hears of each packet that the full queue
  // refuses, on the connection's thread.
  SubscriberQueue SubscribeNotifications(DropObserver onDrop = {});

  // Raises the closing signal, ends every waiting request and a Connect in
  // progress, and closes the network connection at once (no closing handshake).
  // Later calls do nothing.
  std::expected<void, Error> Close();

  // True from a successful Connect until Close or the end of the connection.
  bool IsConnected() const;

  // Becomes ready once, when a connection that was open ends, with the reason:
  // "connection closed" after Close, "connection closed: CAUSE" when the peer or
  // the network ended it. Close before any connection readies it too.
  std::shared_future<Error> Ended() const { return ended_; }

  // Debug lines ("[WS] ...") on standard error; set before Connect.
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
