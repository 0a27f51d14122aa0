#pragma once
// One WebSocket connection to the telescope's control service.
//
// Requests are matched to replies by command number alone (the envelope has no
// sequence number). One reader per connection decodes every incoming packet once
// and hands it, read-only, to the request waiting for its command number and to
// every subscriber queue.
//
// Threads. Every call may be made from any thread, and at the same time as any
// other call, with two limits: SetDebug comes before Connect, and the client is
// not destroyed from inside one of its own callbacks (a DropObserver). Requests
// for different command numbers may wait at the same time; their writes are
// queued and go out one at a time. Two requests for the same command number at
// once cannot be told apart by their replies: the later one takes the
// registration, and the earlier ends at once with a Replaced error. Close may be
// called from any thread, a DropObserver's included.

#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "kolvi/common/error.h"
#include "kolvi/common/export.h"
#include "kolvi/transport/packet.h"
#include "kolvi/transport/subscription.h"

namespace kolvi::transport {

inline constexpr uint16_t WsPort = 9900;

// Time allowed for the name lookup, the TCP connect and the WebSocket handshake
// together.
inline constexpr std::chrono::seconds HandshakeTimeout{10};
// Time allowed for the closing handshake that a peer's close frame starts: past
// it, the link ends whatever the peer does.
inline constexpr std::chrono::seconds ClosingTimeout{3};
// Time allowed by default for a SendNotify's write.
inline constexpr std::chrono::seconds WriteTimeout{10};

class Link;

class KOLVI_EXPORT Client {
 public:
  Client(std::string clientID, uint32_t deviceID);
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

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
  std::shared_future<Error> Ended() const;

  // Debug lines ("[WS] ...") on standard error; set before Connect.
  void SetDebug(bool on);
  bool Debug() const;

 private:
  std::unique_ptr<Link> link_;
};

}  // namespace kolvi::transport
