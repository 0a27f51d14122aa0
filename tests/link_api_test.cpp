// What programs built on the link use beside Send: asynchronous requests,
// cancelling one request, subscriptions shaped by their consumer (a filter, a
// capacity, a policy for a full queue, closing, gaps), the largest message
// accepted, and liveness. Each case listens on an address of its own in
// 127.0.25.0/24.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/client.h"
#include "support/calls.h"
#include "support/ws_peer.h"

namespace {

using namespace std::chrono_literals;
using kolvi::ErrorKind;
using kolvi::transport::Client;
using kolvi::transport::ClientOptions;
using kolvi::transport::FullQueue;
using kolvi::transport::MsgNotification;
using kolvi::transport::MsgResponse;
using kolvi::transport::Packet;
using kolvi::transport::SubscribeOptions;
using testing_support::Eventually;
using testing_support::MakePacket;
using testing_support::Start;
using testing_support::Within;
using testing_support::WsPeer;
using Reply = std::expected<Packet, kolvi::Error>;

std::string Address(int n) { return "127.0.25." + std::to_string(n); }

struct Scene {
  Scene(int n, ClientOptions options)
      : address(Address(n)), peer(address), client("t", 1, options) {}
  std::string address;
  WsPeer peer;
  Client client;
};

std::shared_ptr<Scene> Connected(int n, ClientOptions options = {}) {
  auto scene = std::make_shared<Scene>(n, options);
  auto accepted = Start([scene] { scene->peer.Accept(); });
  auto opened = scene->client.Connect(scene->address);
  EXPECT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(Within(accepted, 5s));
  return scene;
}

SubscribeOptions Only(std::vector<kolvi::transport::CmdRange> cmds, size_t capacity = 64) {
  SubscribeOptions options;
  options.cmds = std::move(cmds);
  options.capacity = capacity;
  return options;
}

// What a SendAsync callback saw: how often it ran, on which thread, with what.
struct Heard {
  std::atomic<int> calls{0};
  std::thread::id thread;
  std::promise<Reply> first;
  kolvi::transport::ReplyCallback callback() {
    return [this](Reply r) {
      if (calls++ == 0) {
        thread = std::this_thread::get_id();
        first.set_value(std::move(r));
      }
    };
  }
};

// ---------------------------------------------------------------------------
// SendAsync: the callback runs once, on the connection's thread, with the reply
// or the reason; a request that cannot be queued returns its error instead.

TEST(LinkApi, SendAsyncEndsOnceOnTheConnectionsThread) {
  struct Case {
    const char* name;
    std::chrono::milliseconds timeout;
    int ending;  // 0: the peer answers, 1: the time-out passes, 2: Close
    ErrorKind kind;
  };
  const Case cases[] = {{"reply", 10s, 0, ErrorKind::None},
                        {"time-out", 100ms, 1, ErrorKind::Timeout},
                        {"close", 10s, 2, ErrorKind::Closed}};
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scene = Connected(n++);
    Heard heard;
    auto queued = scene->client.SendAsync(2, 12000, "q", c.timeout, heard.callback());
    ASSERT_TRUE(queued) << queued.error().message();
    EXPECT_EQ(scene->peer.ReadPacket().data(), "q");
    if (c.ending == 0) scene->peer.SendPacket(MakePacket(12000, MsgResponse, "r"));
    if (c.ending == 2) (void)scene->client.Close();
    auto got = heard.first.get_future();
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    Reply r = got.get();
    if (c.kind == ErrorKind::None) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ((*r)->data(), "r");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    }
    EXPECT_NE(heard.thread, std::this_thread::get_id());
    // A reply after the end is not a second call.
    if (c.ending != 2) scene->peer.SendPacket(MakePacket(12000, MsgResponse, "again"));
    (void)scene->client.Close();
    EXPECT_EQ(heard.calls, 1);
  }

  Client never("t", 1);
  std::atomic<int> calls{0};
  auto refused = never.SendAsync(2, 12000, "", 1s, [&](Reply) { ++calls; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::NotConnected);
  EXPECT_EQ(calls, 0);
}

TEST(LinkApi, SendAsyncFromACallbackWorks) {
  auto scene = Connected(4);
  std::promise<Reply> inner;
  auto queue = scene->client.Subscribe(Only({{15234, 15234}}));
  ASSERT_TRUE(scene->client.SendAsync(2, 12000, "outer", 10s, [&](Reply) {
    auto queued = scene->client.SendAsync(2, 12001, "inner", 10s,
                                          [&](Reply r) { inner.set_value(std::move(r)); });
    if (!queued) inner.set_value(std::unexpected(queued.error()));
  }));
  EXPECT_EQ(scene->peer.ReadPacket().data(), "outer");
  scene->peer.SendPacket(MakePacket(12000, MsgResponse));
  EXPECT_EQ(scene->peer.ReadPacket().data(), "inner");
  scene->peer.SendPacket(MakePacket(12001, MsgResponse, "in"));
  auto got = inner.get_future();
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  Reply r = got.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->data(), "in");
}

// ---------------------------------------------------------------------------
// A stop token ends its own request at once, with Cancelled; the others go on.

TEST(LinkApi, CancellingARequestEndsItAloneAtOnce) {
  auto scene = Connected(5);
  std::stop_source blocking, async;
  auto waiting = Start([scene, token = blocking.get_token()] {
    return scene->client.Send(2, 12000, "a", 60s, token);
  });
  Heard heard;
  ASSERT_TRUE(scene->client.SendAsync(2, 12000, "b", 60s, heard.callback(), async.get_token()));
  auto other = Start([scene] { return scene->client.Send(2, 12001, "c", 10s); });
  for (int i = 0; i < 3; ++i) (void)scene->peer.ReadPacket();

  blocking.request_stop();
  async.request_stop();
  ASSERT_TRUE(Within(waiting, 1s)) << "a cancelled Send still waits";
  auto cancelled = waiting.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled) << cancelled.error().message();
  auto heardIt = heard.first.get_future();
  ASSERT_EQ(heardIt.wait_for(1s), std::future_status::ready);
  auto asyncResult = heardIt.get();
  ASSERT_FALSE(asyncResult);
  EXPECT_EQ(asyncResult.error().kind(), ErrorKind::Cancelled);

  EXPECT_FALSE(Within(other, 100ms)) << "another request ended too";
  scene->peer.SendPacket(MakePacket(12001, MsgResponse, "for c"));
  ASSERT_TRUE(Within(other, 5s));
  auto answered = other.get();
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ((*answered)->data(), "for c");
}

// ---------------------------------------------------------------------------
// Subscriptions shaped by their consumer.

// A filter runs before the queue, so the packets wanted are not crowded out by a
// flood of others.
TEST(LinkApi, AFilteredSubscriptionIsNotStarvedByOtherCommands) {
  auto scene = Connected(6);
  auto wanted = scene->client.Subscribe(Only({{15234, 15234}, {12000, 12010}}, 4));
  for (int i = 0; i < 500; ++i) scene->peer.SendPacket(MakePacket(15200, MsgNotification));
  scene->peer.SendPacket(MakePacket(12005, MsgNotification));
  scene->peer.SendPacket(MakePacket(15234, MsgNotification));
  std::vector<uint32_t> got;
  for (int i = 0; i < 2; ++i) {
    auto p = wanted->PopFor(5s);
    ASSERT_TRUE(p);
    got.push_back((*p)->cmd());
  }
  EXPECT_EQ(got, (std::vector<uint32_t>{12005, 15234}));
  EXPECT_EQ(wanted->dropped(), 0u);
}

TEST(LinkApi, AFullQueueDropsTheNewestOrTheOldestAsChosen) {
  for (FullQueue policy : {FullQueue::DropNewest, FullQueue::DropOldest}) {
    SCOPED_TRACE(policy == FullQueue::DropNewest ? "newest" : "oldest");
    auto scene = Connected(policy == FullQueue::DropNewest ? 7 : 8);
    std::vector<uint32_t> told;
    std::atomic<int> toldCount{0};
    SubscribeOptions options;
    options.capacity = 4;
    options.whenFull = policy;
    options.onDrop = [&](const Packet& p) {
      told.push_back(p->cmd());
      ++toldCount;
    };
    auto queue = scene->client.Subscribe(options);
    for (uint32_t i = 0; i < 10; ++i) scene->peer.SendPacket(MakePacket(100 + i, MsgNotification));
    ASSERT_TRUE(Eventually([&] { return toldCount == 6; }, 5s));
    std::vector<uint32_t> kept;
    while (auto p = queue->TryPop()) kept.push_back((*p)->cmd());
    if (policy == FullQueue::DropNewest) {
      EXPECT_EQ(kept, (std::vector<uint32_t>{100, 101, 102, 103}));
      EXPECT_EQ(told, (std::vector<uint32_t>{104, 105, 106, 107, 108, 109}));
    } else {
      EXPECT_EQ(kept, (std::vector<uint32_t>{106, 107, 108, 109}));
      EXPECT_EQ(told, (std::vector<uint32_t>{100, 101, 102, 103, 104, 105}));
    }
    EXPECT_EQ(queue->dropped(), 6u);
  }
}

// A closed queue wakes the consumer that waits, whoever closes it; what it held
// is still taken first.
TEST(LinkApi, ClosingASubscriptionWakesAWaitingPop) {
  auto scene = Connected(9);
  auto byItself = scene->client.SubscribeNotifications();
  auto byClient = scene->client.SubscribeNotifications();
  auto waitingForever = Start([byItself] { return byItself->Pop(); });
  EXPECT_FALSE(Within(waitingForever, 100ms));
  byItself->Close();
  ASSERT_TRUE(Within(waitingForever, 1s)) << "Pop still waits on a closed queue";
  EXPECT_FALSE(waitingForever.get().has_value());

  scene->peer.SendPacket(MakePacket(1, MsgNotification));
  ASSERT_TRUE(Eventually([&] { return byClient->size() == 1; }, 5s));
  auto waitingLong = Start([byClient] {
    std::vector<std::optional<Packet>> got;
    got.push_back(byClient->PopFor(std::chrono::hours(1)));
    got.push_back(byClient->PopFor(std::chrono::hours(1)));
    return got;
  });
  EXPECT_FALSE(Within(waitingLong, 100ms));
  (void)scene->client.Close();
  ASSERT_TRUE(Within(waitingLong, 1s)) << "Close did not wake the subscriber";
  auto got = waitingLong.get();
  EXPECT_TRUE(got[0].has_value());
  EXPECT_FALSE(got[1].has_value());
  EXPECT_TRUE(byClient->closed());
  EXPECT_TRUE(scene->client.SubscribeNotifications()->closed()) << "a queue taken after Close";
}

// A gap is counted where it happened in the queue's order.
TEST(LinkApi, AGapIsSeenJustBeforeTheFirstPacketAfterIt) {
  auto scene = Connected(10);
  auto queue = scene->client.SubscribeNotifications();
  scene->peer.SendPacket(MakePacket(1, MsgNotification));
  scene->peer.SendPacket(MakePacket(2, MsgNotification));
  ASSERT_TRUE(Eventually([&] { return queue->size() == 2; }, 5s));
  scene->peer.Drop();
  ASSERT_EQ(scene->client.Ended().wait_for(5s), std::future_status::ready);
  auto accepted = Start([scene] { scene->peer.Accept(); });
  ASSERT_TRUE(scene->client.Connect(scene->address));
  ASSERT_TRUE(Within(accepted, 5s));
  scene->peer.SendPacket(MakePacket(3, MsgNotification));

  std::vector<std::pair<uint32_t, uint64_t>> seen;  // each packet with the gaps before it
  for (int i = 0; i < 3; ++i) {
    uint64_t gaps = queue->gaps();
    auto p = queue->PopFor(5s);
    ASSERT_TRUE(p);
    seen.emplace_back((*p)->cmd(), gaps);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint64_t>>{{1, 0}, {2, 0}, {3, 1}}));
}

// ---------------------------------------------------------------------------
// The largest message accepted, when a program bounds it.

TEST(LinkApi, AMessageLongerThanTheBoundEndsTheConnection) {
  ClientOptions options;
  options.maxMessageBytes = 1024;
  auto scene = Connected(11, options);
  auto queue = scene->client.SubscribeNotifications();
  scene->peer.SendPacket(MakePacket(1, MsgNotification, std::string(900, 'a')));
  ASSERT_TRUE(queue->PopFor(5s));
  scene->peer.SendPacket(MakePacket(2, MsgNotification, std::string(2000, 'b')));
  auto ended = scene->client.Ended();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended.get().code(), kolvi::beast::error_code(kolvi::websocket::error::message_too_big))
      << ended.get().message();
  EXPECT_FALSE(queue->TryPop());
}

// ---------------------------------------------------------------------------
// Liveness: a peer that answers nothing is noticed within the dead-link time; one
// that answers pings, or pings of its own, keeps the link.

TEST(LinkApi, ASilentPeerIsNoticedAndALivelyOneKept) {
  ClientOptions options;
  options.pingInterval = 100ms;
  options.deadLinkTimeout = 400ms;

  // From before the connect: the dead-link time counts from the reader's start,
  // which comes before Connected returns.
  auto t0 = std::chrono::steady_clock::now();
  auto silent = Connected(12, options);  // reads nothing, so answers no ping
  auto ended = silent->client.Ended();
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 400ms);
  EXPECT_EQ(ended.get().kind(), ErrorKind::Timeout);
  EXPECT_EQ(ended.get().message(), "connection closed: no answer from the telescope for 0.4 s");

  // Kept for 2 s, five times the dead-link time, with room for a busy machine.
  options.deadLinkTimeout = 800ms;
  auto answering = Connected(13, options);  // reads, and so answers every ping
  auto reading = Start([answering] { answering->peer.ReadUntilEnd(); });
  ClientOptions noPings = options;
  noPings.pingInterval = 0ms;
  auto pinging = Connected(14, noPings);  // sends pings of its own
  auto pings = Start([pinging] {
    for (int i = 0; i < 20; ++i) {
      pinging->peer.Ping();
      std::this_thread::sleep_for(100ms);
    }
  });
  ASSERT_TRUE(Within(pings, 10s));
  EXPECT_TRUE(answering->client.IsConnected()) << answering->client.Ended().get().message();
  EXPECT_TRUE(pinging->client.IsConnected()) << pinging->client.Ended().get().message();
  (void)answering->client.Close();
  EXPECT_TRUE(Within(reading, 5s));
}

}  // namespace
