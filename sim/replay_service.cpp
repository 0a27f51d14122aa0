#include "replay_service.h"

#include <map>
#include <optional>

#include "control_connection.h"
#include "control_steps.h"
#include "endpoint_text.h"
#include "kolvi/common/logger.h"
#include "packets.h"

namespace sim {

using namespace kolvi;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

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
  std::string peer = EndpointText(socket);
  beast::tcp_stream stream(std::move(socket));
  http::request<http::string_body> upgrade;
  if (!co_await ReadUpgrade(stream, upgrade, peer)) co_return;
  auto c = std::make_shared<Connection>(ControlStream(std::move(stream)));
  if (!co_await AcceptUpgrade(c->ws, upgrade, peer)) co_return;
  log::Printf("sim: control connection from {} (replay)", peer);
  Clock::time_point start = Clock::now();
  for (const Outgoing& m : plan.unasked) c->Schedule(start + m.at, m);
  net::co_spawn(c->ws.get_executor(), Writer(c), net::detached);
  while (std::optional<WsPacket> request = co_await ReadRequest(c->ws, peer)) {
    Answer(*c, plan, *request);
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
