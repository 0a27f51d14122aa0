#include "replay_service.h"

#include <map>

#include "control_steps.h"
#include "endpoint_text.h"
#include "kolvi/common/logger.h"
#include "kolvi/proto/codec.h"
#include "packets.h"

namespace sim {

using namespace kolvi;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

auto Await(beast::error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

// One client's connection: the messages due, in the order of their times (and
// of their scheduling, for equal times), and the one writer that sends them.
struct Connection {
  explicit Connection(ControlStream ws) : ws(std::move(ws)), wake(this->ws.get_executor()) {}
  ControlStream ws;
  std::multimap<Clock::time_point, Outgoing> due;
  net::steady_timer wake;
  bool over = false;
  std::map<uint32_t, size_t> nextSet;  // by command: the answer set the next request gets

  void Schedule(Clock::time_point at, Outgoing message) {
    due.emplace(at, std::move(message));
    wake.cancel();
  }
  void End() {
    over = true;
    wake.cancel();
  }
};

net::awaitable<void> Writer(std::shared_ptr<Connection> c) {
  beast::error_code ec;
  while (!c->over) {
    c->wake.expires_at(c->due.empty() ? Clock::time_point::max() : c->due.begin()->first);
    co_await c->wake.async_wait(Await(ec));
    while (!c->over && !c->due.empty() && c->due.begin()->first <= Clock::now()) {
      Outgoing m = std::move(c->due.begin()->second);
      c->due.erase(c->due.begin());
      c->ws.binary(!m.text);
      co_await c->ws.async_write(net::buffer(*m.raw), Await(ec));
      if (ec) c->End();
    }
  }
}

Outgoing Now(const WsPacket& packet) {
  return {std::chrono::microseconds(0), std::make_shared<const std::string>(Bytes(packet)), false};
}

// Schedules the recorded answer set of the request, or the normal scenario's answer.
void Answer(Connection& c, const ReplayPlan& plan, const WsPacket& request) {
  Clock::time_point now = Clock::now();
  auto found = plan.answers.find(request.cmd());
  if (found == plan.answers.end()) {
    c.Schedule(now, Now(AnswerTo(request)));
    if (auto stream = StreamTypeFor(request)) c.Schedule(now, Now(*stream));
    return;
  }
  // A request repeated more often than recorded gets the last recorded set again.
  size_t& next = c.nextSet[request.cmd()];
  const AnswerSet& set = found->second[std::min(next, found->second.size() - 1)];
  ++next;
  for (const Outgoing& m : set) c.Schedule(now + m.at, m);
}

net::awaitable<void> Session(tcp::socket socket, const ReplayPlan& plan) {
  beast::error_code ec;
  std::string peer = EndpointText(socket);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> upgrade;
  stream.expires_after(std::chrono::seconds(10));
  co_await http::async_read(stream, buffer, upgrade, Await(ec));
  if (ec) co_return;
  stream.expires_never();
  auto c = std::make_shared<Connection>(ControlStream(std::move(stream)));
  c->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  c->ws.read_message_max(size_t{1024} * 1024);
  c->ws.auto_fragment(false);
  co_await c->ws.async_accept(upgrade, Await(ec));
  if (ec) {
    log::Printf("sim: handshake with {} failed: {}", peer, ec.message());
    co_return;
  }
  log::Printf("sim: control connection from {} (replay)", peer);
  Clock::time_point start = Clock::now();
  for (const Outgoing& m : plan.unasked) c->Schedule(start + m.at, m);
  net::co_spawn(c->ws.get_executor(), Writer(c), net::detached);

  beast::flat_buffer in;
  while (true) {
    co_await c->ws.async_read(in, Await(ec));
    if (ec) {
      log::Printf("sim: control connection from {} ended: {}", peer, ec.message());
      break;
    }
    auto data = in.cdata();
    std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    WsPacket request;
    auto decoded = proto::Decode(bytes, request);
    in.consume(in.size());
    if (!decoded) {
      log::Printf("sim: undecodable message of {} bytes: {}", bytes.size(),
                  decoded.error().message());
      continue;
    }
    log::Printf("sim: recv cmd={} module={} type={} data={} bytes client_id={}", request.cmd(),
                request.module_id(), request.type(), request.data().size(), request.client_id());
    Answer(*c, plan, request);
  }
  c->End();
}

}  // namespace

net::awaitable<void> ServeReplay(tcp::acceptor& acceptor, const ReplayPlan& plan) {
  while (true) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(Await(ec));
    if (ec) co_return;
    net::co_spawn(acceptor.get_executor(), Session(std::move(socket), plan), net::detached);
  }
}

}  // namespace sim
