#pragma once
// One WebSocket connection to the telescope's control service.
//
// Requests are matched to replies by command number alone (the envelope has no
// sequence number). One reader per connection decodes every incoming packet once
// and hands it, read-only, to the request waiting for its command number and to
// every subscriber queue.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "transport/dispatcher.h"
#include "transport/packet.h"

namespace kolvi::transport {

inline constexpr uint16_t WsPort = 9900;

// Time allowed for the TCP connect and the WebSocket handshake together.
inline constexpr std::chrono::seconds HandshakeTimeout{10};

class Client {
 public:
  Client(std::string clientID, uint32_t deviceID);
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens ws://ip:9900/?client_id=ID and starts the reader. Called once.
  std::expected<void, Error> Connect(std::string_view ip);

  // Opens any ws:// URL (host, optional port, path and query, sent as given) and
  // starts the reader; Connect in its general form. Failures read "ws dial URL: ...".
  std::expected<void, Error> ConnectURL(std::string_view url);

  // Sends one request packet and waits for the packet with the same command number,
  // at most `timeout`. Requests must not be made by two threads at once.
  std::expected<Packet, Error> Send(uint32_t moduleID, uint32_t cmd, std::string_view data,
                                    std::chrono::milliseconds timeout);

  // Sends one request packet without waiting for any answer.
  std::expected<void, Error> SendNotify(uint32_t moduleID, uint32_t cmd, std::string_view data);

  // A new queue that is offered every packet decoded from now on.
  SubscriberQueue SubscribeNotifications();
  // The same, and `onDrop` hears of each packet that the full queue refuses.
  SubscriberQueue SubscribeNotifications(DropObserver onDrop);

  // Raises the closing signal, releases a waiting request and closes the network
  // connection at once (no closing handshake). Later calls do nothing.
  std::expected<void, Error> Close();

  // True from a successful Connect until Close or the end of the reader.
  bool IsConnected() const;

  // Debug lines ("[WS] ...") on standard error; set before Connect.
  void SetDebug(bool on) { debug_ = on; }
  bool Debug() const { return debug_; }

 private:
  struct Connection;

  void readLoop();
  std::expected<std::string, Error> encodeRequest(uint32_t moduleID, uint32_t cmd,
                                                  std::string_view data) const;
  // Queues the bytes for writing on the io thread; `done` hears how the write
  // ended. False if the connection is closing (nothing queued).
  bool post(std::string bytes, std::function<void(std::error_code)> done);
  // Writes and waits for the write to end.
  std::expected<void, Error> write(std::string bytes);

  const std::string clientID_;
  const uint32_t deviceID_;
  std::unique_ptr<Connection> conn_;  // set by Connect before the reader starts

  Dispatcher dispatcher_;  // the waiter table and the subscribers

  std::atomic<bool> done_{false};
  std::atomic<bool> debug_{false};
  std::once_flag closeOnce_;
  std::expected<void, Error> closeResult_;
};

}  // namespace kolvi::transport
