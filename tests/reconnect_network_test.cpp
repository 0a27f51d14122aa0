// The reconnecting client when the network, not the telescope, is what fails: a
// dial that nothing answers (a listener whose accept queue is full, so that the
// kernel drops each SYN), the tries' cadence while it lasts and how soon the
// link is up once it answers again, why each kind of failure is told as it is,
// the time since anything was heard, and a silence shorter than the dead-link
// time ridden out with pings that cannot be written. Each case listens on an
// address of its own in 127.73.0.0/16.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kolvi/common/asio.h"
#include "kolvi/transport/client.h"
#include "kolvi/transport/reconnecting_client.h"
#include "support/calls.h"
#include "support/descriptors.h"
#include "support/ws_peer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kolvi::transport::DownCause;
using kolvi::transport::DownCauseName;
using kolvi::transport::LinkEvent;
using kolvi::transport::LinkState;
using kolvi::transport::ReconnectingClient;
using kolvi::transport::ReconnectOptions;
using testing_support::Eventually;
using testing_support::Start;
using testing_support::Within;
using testing_support::WsPeer;

std::string Address(int block, int n) { return fmt::format("127.73.{}.{}", block, n); }
std::string Url(const std::string& address) { return "ws://" + address + ":9900/?client_id=t"; }

long Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The events a client told, each with when it came.
struct Events {
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, LinkEvent>> seen;
  kolvi::transport::LinkEventCallback callback() {
    return [this](const LinkEvent& e) {
      std::lock_guard lock(mu);
      seen.emplace_back(Clock::now(), e);
    };
  }
  std::vector<std::pair<Clock::time_point, LinkEvent>> copy() {
    std::lock_guard lock(mu);
    return seen;
  }
  // The events that tell a failed try or a drop (they carry a cause).
  std::vector<std::pair<Clock::time_point, LinkEvent>> failures() {
    std::vector<std::pair<Clock::time_point, LinkEvent>> out;
    for (auto& [at, e] : copy()) {
      if (e.cause && e.state != LinkState::Closed) out.emplace_back(at, e);
    }
    return out;
  }
  bool has(LinkState s) {
    std::lock_guard lock(mu);
    for (auto& [at, e] : seen) {
      if (e.state == s) return true;
    }
    return false;
  }
};

// A listener that nothing answers: its accept queue (backlog 0) holds one
// connection that is never taken, and Linux drops each SYN that comes after it,
// as a network that has gone away does. Heal takes that connection off the
// queue, and the next dial is answered; Serve then completes its handshake.
class Unanswered {
 public:
  explicit Unanswered(const std::string& address) : acceptor_(ioc_) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(9900);
    inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ok_ = ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
          ::listen(listener, 0) == 0;
    acceptor_.assign(kolvi::net::ip::tcp::v4(), listener);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ok_ = ok_ && ::connect(filler_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~Unanswered() {
    if (filler_ >= 0) ::close(filler_);
  }
  bool ok() const { return ok_; }

  void Heal() {
    kolvi::net::ip::tcp::socket taken = acceptor_.accept();
    ::close(std::exchange(filler_, -1));
  }
  // Accepts one connection and completes its WebSocket handshake; it is kept
  // until this goes.
  void Serve() {
    kolvi::websocket::stream<kolvi::net::ip::tcp::socket> ws(acceptor_.accept());
    ws.accept();
    served_.push_back(std::move(ws));
  }

 private:
  kolvi::net::io_context ioc_;
  kolvi::net::ip::tcp::acceptor acceptor_;
  int filler_ = -1;
  bool ok_ = false;
  std::vector<kolvi::websocket::stream<kolvi::net::ip::tcp::socket>> served_;
};

// While nothing answers, a try is always in flight or about to be, and they go
// out no more often than one a second: the first after the network is back is
// answered within about a second (plus its handshake), not after a back-off
// that grew while the network was away.
TEST(ReconnectNetwork, WhileNothingAnswersATryEachSecondAndTheLinkIsUpSoonAfterTheHeal) {
  const std::string address = Address(0, 1);
  Unanswered peer(address);
  ASSERT_TRUE(peer.ok()) << "the listener could not be set up";
  Events events;
  // The first try has the whole handshake time (the case below): a short one
  // here, so that the short tries after it are what this case sees.
  ReconnectOptions o;
  o.client.handshakeTimeout = 1000ms;
  auto client = std::make_shared<ReconnectingClient>("t", 1, Url(address), o, events.callback());
  const auto start = Clock::now();
  client->Start();
  std::this_thread::sleep_for(3200ms);
  auto failed = events.failures();
  const auto healed = Clock::now();
  auto served = Start([&peer] {
    peer.Heal();
    peer.Serve();
  });
  ASSERT_TRUE(client->WaitConnected(5s))
      << "not up " << Ms(Clock::now() - healed) << " ms after the heal";
  const auto up = Clock::now();
  ASSERT_TRUE(Within(served, 5s));

  // Tries of about a second each: two or three in 3.2 s, none sooner than the
  // last one's second (less a margin for the timers).
  EXPECT_GE(failed.size(), 2u) << "tries that nothing answered should end after about a second";
  EXPECT_LE(failed.size(), 4u);
  auto last = start;
  for (auto& [at, e] : failed) {
    EXPECT_GE(Ms(at - last), 900) << "try " << e.attempt - 1;
    last = at;
    EXPECT_EQ(e.state, LinkState::Connecting);
    EXPECT_EQ(e.down, DownCause::NoAnswer) << e.cause->message();
    EXPECT_EQ(e.sinceHeard.count(), 0) << "nothing was ever heard";
  }
  // About a second and the handshake, with room for a loaded machine.
  EXPECT_LT(Ms(up - healed), 2500);
  EXPECT_LT(client->SinceHeard(), 2s);
  client->Close();
}

// The first try, before any connection was open, has the whole handshake time
// for its TCP connect, as a single Connect has: over a lossy network a SYN lost
// (answered by the kernel's resend a second later) is no failed try, which a
// command that ends when its first connection cannot be opened would end for.
TEST(ReconnectNetwork, TheFirstTryWaitsOutALostSyn) {
  const std::string address = Address(0, 7);
  Unanswered peer(address);
  ASSERT_TRUE(peer.ok()) << "the listener could not be set up";
  Events events;
  auto client = std::make_shared<ReconnectingClient>("t", 1, Url(address), ReconnectOptions{},
                                                     events.callback());
  client->Start();
  std::this_thread::sleep_for(1500ms);  // past one short try's time
  auto served = Start([&peer] {
    peer.Heal();
    peer.Serve();
  });
  ASSERT_TRUE(client->WaitConnected(8s));
  ASSERT_TRUE(Within(served, 5s));
  EXPECT_TRUE(events.failures().empty()) << events.failures().front().second.cause->message();
  client->Close();
}

// A refusal (the telescope's service restarting) backs off as before: the waits
// double from initialBackoff up to maxBackoff, and never come sooner.
TEST(ReconnectNetwork, RefusalsStillBackOff) {
  const std::string address = Address(0, 2);  // nothing listens: each dial is refused
  ReconnectOptions o;
  o.initialBackoff = 100ms;
  o.maxBackoff = 400ms;
  o.jitter = 0;
  Events events;
  auto client = std::make_shared<ReconnectingClient>("t", 1, Url(address), o, events.callback());
  client->Start();
  ASSERT_TRUE(Eventually([&] { return events.failures().size() >= 6; }, 10s));
  client->Close();
  auto failed = events.failures();
  const long expected[] = {100, 200, 400, 400};
  for (size_t i = 0; i < std::size(expected); ++i) {
    long wait = Ms(failed[i + 1].first - failed[i].first);
    EXPECT_GE(wait, expected[i] * 9 / 10) << "wait " << i;
    EXPECT_EQ(failed[i].second.down, DownCause::Refused) << failed[i].second.cause->message();
  }
}

// The wait after a try depends on why that try failed: refusals, then a spell
// that nothing answers, then refusals again. The unanswered tries follow each
// other a try's time apart, not at the refusals' grown back-off, and leave that
// back-off as it was: the refusal after them waits the next step of it.
TEST(ReconnectNetwork, TheWaitFollowsWhyTheLastTryFailed) {
  const std::string address = Address(0, 5);
  ReconnectOptions o;
  o.initialBackoff = 300ms;
  o.maxBackoff = 10s;
  o.jitter = 0;
  o.unansweredTry = 300ms;
  Events events;
  auto client = std::make_shared<ReconnectingClient>("t", 1, Url(address), o, events.callback());
  client->Start();  // nothing listens: refused, then 300 ms, then 600 ms
  ASSERT_TRUE(Eventually([&] { return events.failures().size() >= 2; }, 5s));
  {
    Unanswered peer(address);
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(Eventually(
        [&] {
          auto f = events.failures();
          return std::count_if(f.begin(), f.end(),
                               [](auto& at) { return at.second.down == DownCause::NoAnswer; }) >= 3;
        },
        10s));
  }
  // Refused again: two more, and the wait between them.
  ASSERT_TRUE(Eventually(
      [&] {
        auto f = events.failures();
        return std::count_if(f.begin(), f.end(),
                             [](auto& at) { return at.second.down == DownCause::Refused; }) >= 4;
      },
      10s));
  client->Close();

  auto failed = events.failures();
  std::string told;
  for (auto& [at, e] : failed) told += fmt::format(" {}", DownCauseName(e.down));
  SCOPED_TRACE("causes:" + told);
  ASSERT_EQ(failed[0].second.down, DownCause::Refused);
  ASSERT_EQ(failed[1].second.down, DownCause::Refused);
  bool checkedRefusal = false;
  for (size_t i = 2; i + 1 < failed.size(); ++i) {
    const auto& [at, e] = failed[i];
    const long wait = Ms(failed[i + 1].first - at);
    if (e.down == DownCause::NoAnswer && failed[i + 1].second.down == DownCause::NoAnswer) {
      // The next try starts 300 ms after this one started and runs 300 ms; the
      // refusals' next wait would be 1200 ms.
      EXPECT_GE(wait, 270) << "after try " << e.attempt - 1;
      EXPECT_LT(wait, 900) << "after try " << e.attempt - 1;
    }
    if (e.down == DownCause::Refused && failed[i - 1].second.down == DownCause::NoAnswer) {
      // The step after the 600 ms wait, not the first again.
      EXPECT_GE(wait, 1080) << "after the first refusal that followed no answer";
      checkedRefusal = true;
    }
  }
  EXPECT_TRUE(checkedRefusal) << "no refusal after the unanswered tries was followed by a try";
}

// unansweredTry 0: no short tries; what nothing answers backs off as a refusal.
TEST(ReconnectNetwork, WithoutShortTriesUnansweredTriesBackOff) {
  const std::string address = Address(0, 6);
  Unanswered peer(address);
  ASSERT_TRUE(peer.ok());
  ReconnectOptions o;
  o.initialBackoff = 200ms;
  o.jitter = 0;
  o.unansweredTry = 0ms;
  o.client.handshakeTimeout = 400ms;
  Events events;
  auto client = std::make_shared<ReconnectingClient>("t", 1, Url(address), o, events.callback());
  client->Start();
  ASSERT_TRUE(Eventually([&] { return events.failures().size() >= 3; }, 10s));
  client->Close();
  auto failed = events.failures();
  // Each try runs its 400 ms; the waits between them are 200 ms, then 400 ms.
  const long first = Ms(failed[1].first - failed[0].first);
  const long second = Ms(failed[2].first - failed[1].first);
  EXPECT_GE(first, 540);
  EXPECT_GE(second, first + 150) << "the waits did not grow";
  for (auto& [at, e] : failed) EXPECT_EQ(e.down, DownCause::NoAnswer) << e.cause->message();
}

// Holds whatever a case's peer needs until the case is over.
struct Peer {
  std::vector<std::shared_ptr<void>> held;
  std::vector<std::future<void>> running;
  ~Peer() {
    for (auto& f : running) (void)Within(f, 5s);
  }
};

// A listener that accepts each connection, reads the upgrade request and resets
// the connection (SO_LINGER 0).
void ResetDuringHandshake(Peer& peer, const std::string& address) {
  struct Listener {
    kolvi::net::io_context ioc;
    kolvi::net::ip::tcp::acceptor acceptor;
    explicit Listener(const std::string& address)
        : acceptor(ioc,
                   kolvi::net::ip::tcp::endpoint(kolvi::net::ip::make_address(address), 9900)) {}
  };
  auto listener = std::make_shared<Listener>(address);
  peer.held.push_back(listener);
  peer.running.push_back(Start([listener] {
    kolvi::net::ip::tcp::socket s = listener->acceptor.accept();
    char buffer[512];
    kolvi::beast::error_code ec;
    (void)s.read_some(kolvi::net::buffer(buffer), ec);
    s.set_option(kolvi::net::socket_base::linger(true, 0));
    s.close();
  }));
}

// nft rules in the test's own network namespace: root only.
bool Nft(const std::string& rules) {
  std::string command = "nft -f - >/dev/null 2>&1 <<'EOF'\n" + rules + "\nEOF";
  return std::system(command.c_str()) == 0;
}

// Why a try failed or a connection ended, as each kind of failure is told: the
// network's (nothing answered, no route, silence) against the telescope's
// service's (refused, reset, turned away, closed).
TEST(ReconnectNetwork, EachCauseIsToldAsTheNetworksOrTheServices) {
  struct Case {
    const char* name;
    std::function<void(Peer&, const std::string&)> setUp;  // empty: nothing listens
    DownCause want;
    LinkState told;  // the event that tells it
    bool root = false;
  };
  auto unanswered = [](Peer& p, const std::string& a) {
    p.held.push_back(std::make_shared<Unanswered>(a));
  };
  auto rejected = [](Peer& p, const std::string& a) {
    auto ws = std::make_shared<WsPeer>(a);
    p.held.push_back(ws);
    p.running.push_back(Start([ws] { ws->AcceptAndReject(503); }));
  };
  auto tcpOnly = [](Peer& p, const std::string& a) {
    auto ws = std::make_shared<WsPeer>(a);
    p.held.push_back(ws);
    p.running.push_back(Start([ws] { ws->AcceptTcpOnly(); }));
  };
  auto rejectWith = [](const char* icmp) {
    return [icmp](Peer& p, const std::string& a) {
      auto ws = std::make_shared<WsPeer>(a);
      p.held.push_back(ws);
      ASSERT_TRUE(
          Nft(fmt::format("add table ip t{0}\n"
                          "add chain ip t{0} out {{ type filter hook output priority 0; }}\n"
                          "add rule ip t{0} out ip daddr {1} tcp dport 9900 reject with "
                          "icmp type {2}",
                          a.substr(a.rfind('.') + 1), a, icmp)));
    };
  };
  // After a connection: the peer ends it, or goes silent (it stops reading, so
  // the pings go unanswered).
  auto closes = [](Peer& p, const std::string& a) {
    auto ws = std::make_shared<WsPeer>(a);
    p.held.push_back(ws);
    p.running.push_back(Start([ws] {
      ws->Accept();
      ws->Drop();
    }));
  };
  auto silent = [](Peer& p, const std::string& a) {
    auto ws = std::make_shared<WsPeer>(a);
    p.held.push_back(ws);
    p.running.push_back(Start([ws] { ws->Accept(); }));
  };
  const bool root = ::geteuid() == 0;
  const Case cases[] = {
      {"nothing listens", {}, DownCause::Refused, LinkState::Connecting},
      {"no SYN-ACK", unanswered, DownCause::NoAnswer, LinkState::Connecting},
      {"reset during the handshake", ResetDuringHandshake, DownCause::Refused,
       LinkState::Connecting},
      {"HTTP refusal", rejected, DownCause::Refused, LinkState::Connecting},
      {"handshake unanswered", tcpOnly, DownCause::NoAnswer, LinkState::Connecting},
      {"host unreachable", rejectWith("host-unreachable"), DownCause::NoAnswer,
       LinkState::Connecting, true},
      {"network unreachable", rejectWith("net-unreachable"), DownCause::NoAnswer,
       LinkState::Connecting, true},
      {"closed by the peer", closes, DownCause::Refused, LinkState::Reconnecting},
      {"silent past the dead-link time", silent, DownCause::NoAnswer, LinkState::Reconnecting},
  };
  int n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = Address(1, n++);
    if (c.root && !root) {
      std::fprintf(stderr, "skipped \"%s\": its nft rule needs root\n", c.name);
      continue;
    }
    Peer peer;
    if (c.setUp) c.setUp(peer, address);
    if (testing::Test::HasFatalFailure()) continue;
    ReconnectOptions o;
    o.client.handshakeTimeout = 2s;
    o.client.pingInterval = 100ms;
    o.client.deadLinkTimeout = 600ms;
    Events events;
    auto client = std::make_shared<ReconnectingClient>("t", 1, Url(address), o, events.callback());
    client->Start();
    ASSERT_TRUE(Eventually([&] { return !events.failures().empty(); }, 8s));
    auto [at, e] = events.failures().front();
    client->Close();
    EXPECT_EQ(e.state, c.told);
    EXPECT_EQ(e.down, c.want) << "told \"" << DownCauseName(e.down) << "\" for "
                              << e.cause->message();
  }
}

// The time since anything was heard: it goes on growing while a silent link is
// down, the drop's event and the next Connected tell it, and an answered
// handshake starts it again.
TEST(ReconnectNetwork, SinceHeardGrowsWhileTheLinkIsDown) {
  const std::string address = Address(0, 3);
  auto peer = std::make_shared<WsPeer>(address);
  ReconnectOptions o;
  o.initialBackoff = 20ms;
  o.client.pingInterval = 100ms;
  o.client.deadLinkTimeout = 500ms;
  Events events;
  auto client = std::make_shared<ReconnectingClient>("t", 1, Url(address), o, events.callback());
  EXPECT_EQ(client->SinceHeard().count(), 0) << "nothing heard yet";
  client->Start();
  peer->Accept();  // and then never reads: the pings go unanswered
  ASSERT_TRUE(client->WaitConnected(5s));
  EXPECT_LT(client->SinceHeard(), 400ms);
  ASSERT_TRUE(Eventually([&] { return client->State() == LinkState::Reconnecting; }, 5s));
  auto first = client->SinceHeard();
  EXPECT_GE(first, 500ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_GE(client->SinceHeard() - first, 250ms) << "not growing while down";

  auto drop = events.failures().front().second;
  EXPECT_EQ(drop.state, LinkState::Reconnecting);
  EXPECT_GE(drop.sinceHeard, 500ms);
  // The next try waits in the listener's queue until the peer takes it.
  peer->Drop();
  peer->Accept();
  ASSERT_TRUE(Eventually(
      [&] {
        auto all = events.copy();
        return std::count_if(all.begin(), all.end(),
                             [](auto& at) { return at.second.state == LinkState::Connected; }) == 2;
      },
      5s));
  auto up = events.copy().back().second;
  EXPECT_GE(up.sinceHeard, first + 250ms) << "the silence the new connection ended";
  EXPECT_LT(client->SinceHeard(), 400ms) << "the handshake's answer was heard";
  client->Close();
}

// A silence shorter than the dead-link time is ridden out, even with a write
// that TCP holds (the peer takes nothing) and ping after ping that cannot be
// written meanwhile: the connection stays up, and Close still ends it promptly.
// In a child process, so that a connection that never lets go fails the case.
[[noreturn]] void RideOutUnwritablePings() {
  using testing_support::ChildFails;
  testing_support::ChildWatchdog(30s);
  {
    auto peer = std::make_shared<WsPeer>(Address(0, 4));
    kolvi::transport::ClientOptions o;
    o.pingInterval = 20ms;
    o.deadLinkTimeout = 0ms;
    auto client = std::make_shared<kolvi::transport::Client>("t", 1, o);
    auto accepted = Start([peer] { peer->Accept(); });
    if (!client->ConnectURL(Url(Address(0, 4)))) ChildFails("no connection");
    if (!Within(accepted, 5s)) ChildFails("not accepted");
    // More than the socket buffers hold: the write waits for the peer.
    std::promise<bool> written;
    auto queued = client->SendFrameAsync(
        std::string(std::size_t{16} << 20, 'x'), false,
        [&written](std::expected<void, kolvi::Error> r) { written.set_value(r.has_value()); });
    if (!queued) ChildFails("the write was not queued: " + queued.error().message());
    std::this_thread::sleep_for(500ms);  // some 25 pings due meanwhile
    if (!client->IsConnected()) ChildFails("the connection ended during the silence");
    auto reading = Start([peer] { peer->ReadUntilEnd(); });
    if (written.get_future().wait_for(10s) != std::future_status::ready) {
      ChildFails("the write did not end once the peer read");
    }
    if (!client->IsConnected()) ChildFails("the connection ended once the peer read");
    auto closing = Start([client] { (void)client->Close(); });
    if (!Within(closing, 5s)) ChildFails("Close did not end the connection");
    if (!Within(reading, 5s)) ChildFails("the peer did not see the connection end");
  }
  std::exit(0);
}

TEST(ReconnectNetwork, ASilenceWithAHeldWriteAndUnwritablePingsIsRiddenOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RideOutUnwritablePings(), testing::ExitedWithCode(0), "");
}

}  // namespace
