// Subscriptions that wait when full (FullQueue::Wait) against scripted peers: the
// reader pauses instead of dropping, the peer is held back by TCP, and the pause
// ends when the consumer makes room, closes the queue or lets it go. Each case
// listens on an address of its own in 127.0.81.0/24.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/client.h"
#include "kolvi/transport/reconnecting_client.h"
#include "support/calls.h"
#include "support/proc_status.h"
#include "support/ws_peer.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOLVI_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOLVI_SANITIZED 1
#endif
#endif

namespace {

using namespace std::chrono_literals;
using kolvi::transport::Client;
using kolvi::transport::ClientOptions;
using kolvi::transport::FullQueue;
using kolvi::transport::MsgNotification;
using kolvi::transport::MsgResponse;
using kolvi::transport::Packet;
using kolvi::transport::ReconnectingClient;
using kolvi::transport::ReconnectOptions;
using kolvi::transport::SubscribeOptions;
using kolvi::transport::SubscriberQueue;
using testing_support::Eventually;
using testing_support::MakePacket;
using testing_support::Start;
using testing_support::Within;
using testing_support::WsPeer;

std::string Address(int n) { return "127.0.81." + std::to_string(n); }

constexpr uint32_t kFlow = 15300;

// A notification that carries its place in the flow in its first 8 bytes.
WsPacket Numbered(uint64_t n, size_t size = 8) {
  std::string data(std::max<size_t>(size, 8), 'w');
  std::memcpy(data.data(), &n, sizeof n);
  return MakePacket(kFlow, MsgNotification, data);
}

uint64_t NumberOf(const Packet& p) {
  uint64_t n = ~uint64_t{0};
  if (p->data().size() >= sizeof n) std::memcpy(&n, p->data().data(), sizeof n);
  return n;
}

SubscribeOptions Waiting(size_t capacity) {
  SubscribeOptions o;
  o.capacity = capacity;
  o.whenFull = FullQueue::Wait;
  return o;
}

// A client connected to a scripted peer; shared with the threads that drive the
// peer, so that a case that fails early leaves nothing dangling.
struct Scene {
  explicit Scene(const std::string& address, ClientOptions options = {})
      : peer(address), client("t", 1, options) {
    std::thread accept([this] { peer.Accept(); });
    connected = client.Connect(address).has_value();
    accept.join();
  }
  WsPeer peer;
  Client client;
  bool connected = false;
  std::atomic<uint64_t> sent{0};  // packets the peer's writes have handed to the kernel
};

// The peer sends packets numbered from `first`, `count` of them, until a write
// fails (the client closed).
std::future<void> Flood(std::shared_ptr<Scene> scene, uint64_t first, uint64_t count, size_t size) {
  return Start([scene, first, count, size] {
    try {
      for (uint64_t i = first; i < first + count; ++i) {
        scene->peer.SendPacket(Numbered(i, size));
        scene->sent.fetch_add(1);
      }
    } catch (const std::exception&) {
      // The client went: nothing more to send.
    }
  });
}

// Takes `count` packets, which must be numbered from `first` on.
::testing::AssertionResult TakesInOrder(const SubscriberQueue& q, uint64_t first, uint64_t count) {
  for (uint64_t i = first; i < first + count; ++i) {
    auto p = q->PopFor(10s);
    if (!p) return ::testing::AssertionFailure() << "packet " << i << " never came";
    if (NumberOf(*p) != i) {
      return ::testing::AssertionFailure()
             << "packet " << NumberOf(*p) << " where " << i << " was due";
    }
  }
  return ::testing::AssertionSuccess();
}

using testing_support::RssKiB;

// The most bytes the kernel may hold between the peer's writes and the client's
// reads: the largest send buffer and the largest receive buffer.
size_t SocketBuffersMax() {
  auto third = [](const char* path) {
    std::ifstream in(path);
    size_t low = 0, initial = 0, high = 0;
    in >> low >> initial >> high;
    return high > 0 ? high : size_t{8} << 20;
  };
  return third("/proc/sys/net/ipv4/tcp_wmem") + third("/proc/sys/net/ipv4/tcp_rmem");
}

// A consumer that sleeps at first loses nothing of a flood far larger than its
// queue and the socket buffers together, the peer is held back meanwhile (it gets
// no further ahead than the queue, the held packet and the kernel's buffers), and
// the process's memory stays bounded.
TEST(WaitSubscription, SlowConsumerLosesNothingWhileThePeerIsHeldBack) {
  constexpr size_t kPayload = size_t{64} * 1024;
#ifdef KOLVI_SANITIZED
  constexpr uint64_t kTotal = (size_t{32} << 20) / kPayload;
  constexpr uint64_t kSlow = 100;
#else
  constexpr uint64_t kTotal = (size_t{200} << 20) / kPayload;
  constexpr uint64_t kSlow = 300;
#endif
  auto scene = std::make_shared<Scene>(Address(1));
  ASSERT_TRUE(scene->connected);
  auto q = scene->client.Subscribe(Waiting(64));
  const long rssBefore = RssKiB();
  long rssMost = rssBefore;
  auto sending = Flood(scene, 0, kTotal, kPayload);

  // The packets beyond those taken that may be on their way at any time.
  const uint64_t slack = q->capacity() + 2 + SocketBuffersMax() / kPayload;
  uint64_t mostAhead = 0;
  bool peerWaited = false;
  for (uint64_t i = 0; i < kTotal; ++i) {
    auto p = q->PopFor(10s);
    ASSERT_TRUE(p.has_value()) << "packet " << i << " never came";
    ASSERT_EQ(NumberOf(*p), i);
    ASSERT_EQ((*p)->data().size(), kPayload);
    if (i < kSlow) {
      std::this_thread::sleep_for(1ms);
      mostAhead = std::max(mostAhead, scene->sent.load() - (i + 1));
      peerWaited = peerWaited || scene->peer.SendBufferFull();
    }
    if (i % 64 == 0) rssMost = std::max(rssMost, RssKiB());
  }
  ASSERT_TRUE(Within(sending, 10s));
  EXPECT_EQ(scene->sent.load(), kTotal);
  EXPECT_EQ(q->dropped(), 0u);
  EXPECT_TRUE(peerWaited) << "the peer's send buffer never filled while the consumer slept";
  EXPECT_LE(mostAhead, slack) << "the peer got " << mostAhead
                              << " packets ahead of the consumer: it was not held back";
#ifndef KOLVI_SANITIZED
  EXPECT_LT(rssMost - rssBefore, 64 * 1024)
      << "RSS grew " << (rssMost - rssBefore) / 1024 << " MiB while " << kTotal << " packets of "
      << kPayload << " bytes went through";
#endif
  EXPECT_TRUE(scene->client.IsConnected());
}

// A queue held full for longer than the dead-link time is not silence from the
// peer: the connection stays, and answers a request once the queue is drained.
TEST(WaitSubscription, ConsumerSlowerThanTheDeadLinkTimeKeepsTheConnection) {
  ClientOptions options;
  options.pingInterval = 100ms;
  options.deadLinkTimeout = 300ms;
  auto scene = std::make_shared<Scene>(Address(2), options);
  ASSERT_TRUE(scene->connected);
  auto q = scene->client.Subscribe(Waiting(8));
  constexpr uint64_t kSent = 20;
  auto script = Start([scene] {
    for (uint64_t i = 0; i < kSent; ++i) scene->peer.SendPacket(Numbered(i));
    WsPacket request = scene->peer.ReadPacket();  // pings are answered meanwhile
    scene->peer.SendPacket(MakePacket(request.cmd(), MsgResponse, "alive"));
    scene->peer.ReadUntilEnd();
  });
  ASSERT_TRUE(Eventually([&] { return q->size() == q->capacity(); }, 5s));
  std::this_thread::sleep_for(1s);  // more than three dead-link times
  auto ended = scene->client.Ended();
  EXPECT_NE(ended.wait_for(0s), std::future_status::ready) << "ended: " << ended.get().message();
  ASSERT_TRUE(TakesInOrder(q, 0, kSent));

  auto reply = scene->client.Send(9, 4100, "", 5s);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ((*reply)->data(), "alive");
  EXPECT_TRUE(scene->client.IsConnected());
  (void)scene->client.Close();
  EXPECT_TRUE(Within(script, 5s));
}

// Closing a waiting queue, or letting its last handle go, lets the reader go on at
// once: a subscriber beside it gets every packet, the held one exactly once, in
// order, whether it comes before or after the waiting one.
struct Release {
  const char* name;
  int address;
  bool close;        // Close; else the last handle is let go
  bool besideFirst;  // the other subscriber came before the waiting one
};

void PrintTo(const Release& c, std::ostream* out) { *out << c.name; }

class WaitRelease : public testing::TestWithParam<Release> {};

TEST_P(WaitRelease, ResumesTheReaderAndTheOtherSubscriberGetsTheRest) {
  const Release& c = GetParam();
  auto scene = std::make_shared<Scene>(Address(c.address));
  ASSERT_TRUE(scene->connected);
  SubscribeOptions plain;
  plain.capacity = 256;
  SubscriberQueue beside, waiting;
  if (c.besideFirst) beside = scene->client.Subscribe(plain);
  waiting = scene->client.Subscribe(Waiting(4));
  if (!c.besideFirst) beside = scene->client.Subscribe(plain);
  constexpr uint64_t kSent = 100;
  auto sending = Flood(scene, 0, kSent, 8);

  // Paused on the fifth packet: the one before the waiting queue has it already.
  const size_t pausedAt = c.besideFirst ? 5 : 4;
  ASSERT_TRUE(Eventually([&] { return waiting->size() == 4 && beside->size() == pausedAt; }, 5s));
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(beside->size(), pausedAt) << "the reader went on past a full waiting queue";
  ASSERT_TRUE(Within(sending, 5s));  // the kernel holds them all

  std::weak_ptr<kolvi::transport::Subscription> gone = waiting;
  if (c.close) {
    waiting->Close();
  } else {
    waiting.reset();
    EXPECT_TRUE(gone.expired());
  }
  EXPECT_TRUE(TakesInOrder(beside, 0, kSent));
  EXPECT_EQ(beside->size(), 0u) << "a packet offered twice";
  EXPECT_EQ(beside->dropped(), 0u);
  if (c.close) {
    EXPECT_TRUE(TakesInOrder(waiting, 0, 4)) << "what the closed queue held stays";
    EXPECT_FALSE(waiting->TryPop().has_value());
    EXPECT_EQ(waiting->dropped(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, WaitRelease,
                         testing::Values(Release{"CloseWithTheOtherAfter", 3, true, false},
                                         Release{"CloseWithTheOtherFirst", 4, true, true},
                                         Release{"LastHandleWithTheOtherAfter", 5, false, false},
                                         Release{"LastHandleWithTheOtherFirst", 6, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reply that comes while a waiting queue is full is read once the queue has
// room: the request's write goes out meanwhile, its callback waits.
TEST(WaitSubscription, AReplyWaitsUntilTheQueueIsDrained) {
  auto scene = std::make_shared<Scene>(Address(7));
  ASSERT_TRUE(scene->connected);
  auto q = scene->client.Subscribe(Waiting(4));
  constexpr uint64_t kSent = 10;
  constexpr uint32_t kAsked = 4200;
  auto script = Start([scene] {
    for (uint64_t i = 0; i < kSent; ++i) scene->peer.SendPacket(Numbered(i));
    WsPacket request = scene->peer.ReadPacket();
    scene->peer.SendPacket(MakePacket(request.cmd(), MsgResponse, "late"));
    scene->peer.ReadUntilEnd();
  });
  ASSERT_TRUE(Eventually([&] { return q->size() == 4; }, 5s));

  auto replied = std::make_shared<std::promise<std::string>>();
  auto reply = replied->get_future();
  auto asked = scene->client.SendAsync(9, kAsked, "", 10s, [replied](auto r) {
    replied->set_value(r ? std::string((*r)->data()) : "error: " + r.error().message());
  });
  ASSERT_TRUE(asked.has_value()) << asked.error().message();
  std::this_thread::sleep_for(300ms);  // the request is out and answered by now
  EXPECT_NE(reply.wait_for(0s), std::future_status::ready) << "read past a full waiting queue";

  ASSERT_TRUE(TakesInOrder(q, 0, kSent));
  ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reply.get(), "late");
  auto answer = q->PopFor(5s);  // offered to the subscriber too, after the request
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)->cmd(), kAsked);
  (void)scene->client.Close();
  EXPECT_TRUE(Within(script, 5s));
}

// Close while the reader is paused, with the peer blocked in a write, returns at
// once; the queue keeps what it holds.
TEST(WaitSubscription, CloseOfTheClientWhilePausedReturnsPromptly) {
  auto scene = std::make_shared<Scene>(Address(8));
  ASSERT_TRUE(scene->connected);
  auto q = scene->client.Subscribe(Waiting(4));
  auto sending = Flood(scene, 0, ~uint64_t{0} / 2, size_t{64} * 1024);
  ASSERT_TRUE(Eventually([&] { return scene->peer.SendBufferFull(); }, 10s));
  EXPECT_EQ(q->size(), 4u);

  auto closing = Start([scene] { return scene->client.Close().has_value(); });
  ASSERT_TRUE(Within(closing, 3s)) << "Close did not return while the reader was paused";
  EXPECT_TRUE(closing.get());
  EXPECT_TRUE(q->closed());
  EXPECT_TRUE(TakesInOrder(q, 0, 4));
  EXPECT_FALSE(q->TryPop().has_value());
  EXPECT_TRUE(Within(sending, 5s)) << "the peer's write did not fail after Close";
}

// Across a reconnecting client's drops a waiting queue keeps waiting: what came
// before the drop is all taken, in order, then what came after, with the gap
// counted; Close while paused again returns at once.
TEST(WaitSubscription, KeepsWaitingAcrossReconnectsAndCloseWhilePausedReturns) {
  const std::string address = Address(9);
  auto peer = std::make_shared<WsPeer>(address);
  ReconnectOptions options;
  options.initialBackoff = 20ms;
  options.maxBackoff = 80ms;
  auto client = std::make_shared<ReconnectingClient>(
      "t", 1, "ws://" + address + ":9900/?client_id=t", options);
  auto q = client->Subscribe(Waiting(4));
  constexpr uint64_t kFirst = 10, kSecond = 20;
  auto secondSent = std::make_shared<std::atomic<bool>>(false);
  auto script = Start([peer, secondSent] {
    try {
      peer->Accept();
      for (uint64_t i = 0; i < kFirst; ++i) peer->SendPacket(Numbered(i));
      peer->Drop();  // the client is paused: it reads the rest, then the end
      peer->Accept();
      for (uint64_t i = kFirst; i < kFirst + kSecond; ++i) peer->SendPacket(Numbered(i));
      *secondSent = true;
      peer->ReadUntilEnd();
    } catch (const std::exception&) {
    }
  });
  client->Start();
  ASSERT_TRUE(Eventually([&] { return q->size() == 4; }, 5s));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(TakesInOrder(q, 0, kFirst - 1));
  EXPECT_EQ(q->gaps(), 0u) << "counted before the last packet of the first connection";
  ASSERT_TRUE(TakesInOrder(q, kFirst - 1, 11));
  EXPECT_EQ(q->gaps(), 1u);
  EXPECT_EQ(q->dropped(), 0u);

  // Paused again on the second connection's last ten. A paused reader goes on
  // only once its queue is down to half, so the last take may leave it at 3.
  ASSERT_TRUE(Eventually([&] { return secondSent->load() && q->size() >= 3; }, 5s));
  auto closing = Start([client] { client->Close(); });
  ASSERT_TRUE(Within(closing, 3s)) << "Close did not return while the reader was paused";
  EXPECT_TRUE(q->closed());
  EXPECT_TRUE(TakesInOrder(q, kFirst + 10, q->size()));
  EXPECT_TRUE(Within(script, 5s));
}

}  // namespace
