#include "loopback_peer.h"

// Boost 1.74's Asio uses std::exchange without including <utility> when C++20
// coroutines are on, so it comes first.
#include <utility>

#include <fmt/core.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "kolvi/api/commands.h"
#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/packet.h"
#include "support/flood_frames.h"

namespace bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

using Stream = websocket::stream<tcp::socket>;

// The one packet each connection gets: a notification as the load peer's flood sends.
std::string PacketBytes() {
  WsPacket p;
  p.set_major_version(kolvi::transport::WsMajorVersion);
  p.set_minor_version(kolvi::transport::WsMinorVersion);
  p.set_device_id(1);
  p.set_module_id(kolvi::api::ModuleIDForCmd(kFloodCmd));
  p.set_cmd(kFloodCmd);
  p.set_type(kolvi::transport::MsgNotification);
  return p.SerializeAsString();
}

}  // namespace

struct LoopbackPeer::Impl {
  Impl(const std::string& host, uint16_t port) : where(fmt::format("{}:{}", host, port)) {
    std::string numeric = host;
    if (numeric.size() >= 2 && numeric.front() == '[' && numeric.back() == ']') {
      numeric = numeric.substr(1, numeric.size() - 2);
    }
    beast::error_code ec;
    auto address = net::ip::make_address(numeric, ec);
    if (ec) {
      badAddress = fmt::format("{} is not a numeric address", host);
    } else {
      endpoint = tcp::endpoint(address, port);
    }
    thread = std::thread([this] { ioc.run(); });
  }

  // Runs `f` on the peer's thread and returns what it returns.
  template <typename F>
  auto OnThread(F f) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = task->get_future();
    net::post(ioc, [task] { (*task)(); });
    return result.get();
  }

  ~Impl() {
    OnThread([this] { Reset(); });
    work.reset();  // nothing is pending once all is closed: run() returns
    thread.join();
  }

  std::expected<void, std::string> StartListening() {
    if (!badAddress.empty()) return std::unexpected(badAddress);
    if (acceptor.is_open()) return {};
    beast::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      beast::error_code ignored;
      acceptor.close(ignored);
      return std::unexpected(fmt::format("cannot listen on {}: {}", where, ec.message()));
    }
    AcceptNext();
    return {};
  }

  void AcceptNext() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;  // closed: Vanish or the end
      {
        std::lock_guard lock(mu);
        accepted = Clock::now();
      }
      socket.set_option(tcp::no_delay(true), ec);
      auto ws = std::make_shared<Stream>(std::move(socket));
      ws->binary(true);
      held.push_back(ws);
      ws->async_accept([this, ws](beast::error_code ec) {
        if (ec) return;
        ws->async_write(net::buffer(packet), [this, ws](beast::error_code ec, size_t) {
          if (ec) return;
          {
            std::lock_guard lock(mu);
            sent.push_back(Clock::now());
          }
          changed.notify_all();
          // No read is ever started: the peer's pongs and close frames never go out.
        });
      });
      AcceptNext();
    });
  }

  // Closes the listening socket and resets every connection (linger 0: an RST).
  void Reset() {
    beast::error_code ec;
    acceptor.close(ec);
    for (auto& ws : held) {
      ws->next_layer().set_option(net::socket_base::linger(true, 0), ec);
      ws->next_layer().close(ec);
    }
    held.clear();
  }

  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  const std::string where;  // host:port, for the errors
  std::string badAddress;
  tcp::endpoint endpoint;
  tcp::acceptor acceptor{ioc};
  std::list<std::shared_ptr<Stream>> held;  // the peer's thread only
  const std::string packet = PacketBytes();

  mutable std::mutex mu;
  std::condition_variable changed;      // sent grew
  std::vector<Clock::time_point> sent;  // when each connection's packet was out
  Clock::time_point accepted{};
  std::thread thread;  // runs ioc; started once the rest is built
};

LoopbackPeer::LoopbackPeer(const std::string& host, uint16_t port)
    : impl_(std::make_unique<Impl>(host, port)) {}

LoopbackPeer::~LoopbackPeer() = default;

std::expected<void, std::string> LoopbackPeer::Listen() {
  return impl_->OnThread([this] { return impl_->StartListening(); });
}

void LoopbackPeer::Vanish() {
  impl_->OnThread([this] { impl_->Reset(); });
}

std::optional<LoopbackPeer::Clock::time_point> LoopbackPeer::WaitSent(
    uint64_t n, std::chrono::milliseconds timeout) {
  if (n == 0) return std::nullopt;
  std::unique_lock lock(impl_->mu);
  if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->sent.size() >= n; })) {
    return std::nullopt;
  }
  return impl_->sent[n - 1];
}

LoopbackPeer::Clock::time_point LoopbackPeer::LastAccepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

}  // namespace bench
