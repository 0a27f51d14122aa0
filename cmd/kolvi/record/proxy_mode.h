#pragma once
// `kolvi record --listen`: a recording proxy. Each WebSocket client that connects
// is connected on to the telescope, every message goes on unchanged both ways
// (text or binary as it came, close frames passed on) and is recorded, and a
// telescope link that is lost is dialled again while its client stays; the
// MJPEG port is relayed as plain TCP.
//
// A browser's page on any site could open the proxy's socket and drive the
// telescope through it, so an upgrade passes the page server's Host and Origin
// checks (access.h) first; a client with no Origin (no browser) is let in.

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "kolvi/common/asio.h"
#include "recorder.h"

namespace kolvi::record {

struct ProxyTarget {
  std::string host;  // URL form: IPv6 in brackets
  uint16_t port = 9900;
  std::string hostHeader;
  std::optional<std::string> target;  // --url's path and query; else each client's own
  std::chrono::milliseconds timeout;
  bool reconnect = true;  // a lost telescope link is dialled again while the client stays
};

// Clients held at once, each with its telescope link (two descriptors); past it
// a client gets a 503 and is closed. The MJPEG relay holds as many.
inline constexpr size_t kMaxProxyClients = 128;

struct ProxyPair;

// The proxied clients that are connected, each with the thread that passes the
// telescope's messages on; on the io_context. Once it has stopped, StopAll lets
// every telescope's link go and waits for those threads.
class ProxyPairs {
 public:
  ProxyPairs() = default;
  ~ProxyPairs();
  ProxyPairs(const ProxyPairs&) = delete;
  ProxyPairs& operator=(const ProxyPairs&) = delete;

  void insert(std::shared_ptr<ProxyPair> pair);
  void erase(ProxyPair* pair);
  void StopAll();

 private:
  std::set<std::shared_ptr<ProxyPair>> live_;
};

// Accepts control-service clients until the acceptor closes; the Host values
// taken are those of the address it listens on.
net::awaitable<void> ServeProxy(net::ip::tcp::acceptor& acceptor, ProxyTarget target,
                                Recorder& recorder, ProxyPairs& pairs);

// Accepts MJPEG clients and relays each to host:port as plain TCP, both ways.
net::awaitable<void> ServeTcpRelay(net::ip::tcp::acceptor& acceptor, std::string host,
                                   uint16_t port, std::chrono::milliseconds timeout);

}  // namespace kolvi::record
