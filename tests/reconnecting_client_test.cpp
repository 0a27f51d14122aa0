// The reconnecting client against scripted peers that come and go: its events in
// order, subscriptions that live across reconnects, requests around a drop, Close
// during a try, the resources of a hundred reconnects, and tries with the
// descriptor table full. Each case listens on an address of its own in
// 127.0.26.0/24.

#include <dirent.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kolvi/proto/kolvi.pb.h"
#include "kolvi/transport/reconnecting_client.h"
#include "support/calls.h"
#include "support/descriptors.h"
#include "support/ws_peer.h"

namespace {

using namespace std::chrono_literals;
using kolvi::ErrorKind;
using kolvi::transport::LinkEvent;
using kolvi::transport::LinkState;
using kolvi::transport::LinkStateName;
using kolvi::transport::MsgNotification;
using kolvi::transport::MsgResponse;
using kolvi::transport::ReconnectingClient;
using kolvi::transport::ReconnectOptions;
using testing_support::Eventually;
using testing_support::MakePacket;
using testing_support::Start;
using testing_support::Within;
using testing_support::WsPeer;

std::string Address(int n) { return "127.0.26." + std::to_string(n); }
std::string Url(int n) { return "ws://" + Address(n) + ":9900/?client_id=t"; }

ReconnectOptions Quick() {
  ReconnectOptions o;
  o.initialBackoff = 20ms;
  o.maxBackoff = 80ms;
  return o;
}

// The events a client told, kept for the test to look at.
struct Events {
  std::mutex mu;
  std::vector<LinkEvent> seen;
  kolvi::transport::LinkEventCallback callback() {
    return [this](const LinkEvent& e) {
      std::lock_guard lock(mu);
      seen.push_back(e);
    };
  }
  std::vector<LinkEvent> copy() {
    std::lock_guard lock(mu);
    return seen;
  }
  size_t count(LinkState s) {
    std::lock_guard lock(mu);
    return std::count_if(seen.begin(), seen.end(),
                         [s](const LinkEvent& e) { return e.state == s; });
  }
};

TEST(ReconnectingClient, TellsEachChangeInOrderAndKeepsItsSubscriptionAcrossADrop) {
  Events events;
  auto client = std::make_shared<ReconnectingClient>("t", 1, Url(1), Quick(), events.callback());
  auto queue = client->Subscribe({});
  client->Start();
  // No one listens yet: the tries fail and are told.
  ASSERT_TRUE(Eventually([&] { return events.count(LinkState::Connecting) >= 3; }, 5s));
  auto peer = std::make_shared<WsPeer>(Address(1));
  peer->Accept();
  ASSERT_TRUE(client->WaitConnected(5s));
  peer->SendPacket(MakePacket(1, MsgNotification));
  ASSERT_TRUE(Eventually([&] { return queue->size() == 1; }, 5s));

  peer->Drop();
  ASSERT_TRUE(Eventually([&] { return events.count(LinkState::Reconnecting) >= 1; }, 5s));
  peer->Accept();
  ASSERT_TRUE(Eventually([&] { return events.count(LinkState::Connected) == 2; }, 5s));
  peer->SendPacket(MakePacket(2, MsgNotification));

  std::vector<std::pair<uint32_t, uint64_t>> got;
  for (int i = 0; i < 2; ++i) {
    uint64_t gaps = queue->gaps();
    auto p = queue->PopFor(5s);
    ASSERT_TRUE(p);
    got.emplace_back((*p)->cmd(), gaps);
  }
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint64_t>>{{1, 0}, {2, 1}}));

  client->Close();
  auto seen = events.copy();
  ASSERT_GE(seen.size(), 6u);
  // Connecting (the first, then one per failed try), Connected, Reconnecting with
  // the drop's cause, Connected, Closed.
  size_t i = 0;
  EXPECT_EQ(seen[i].state, LinkState::Connecting);
  EXPECT_EQ(seen[i].attempt, 1u);
  for (++i; seen[i].state == LinkState::Connecting; ++i) {
    EXPECT_EQ(seen[i].attempt, i + 1);
    ASSERT_TRUE(seen[i].cause);
    EXPECT_EQ(seen[i].cause->kind(), ErrorKind::DialFailed) << seen[i].cause->message();
  }
  ASSERT_EQ(seen[i].state, LinkState::Connected);
  EXPECT_EQ(seen[i].drops, 0u);
  ++i;
  ASSERT_EQ(seen[i].state, LinkState::Reconnecting);
  ASSERT_TRUE(seen[i].cause);
  EXPECT_EQ(seen[i].cause->kind(), ErrorKind::Closed) << seen[i].cause->message();
  EXPECT_EQ(seen[i].drops, 1u);
  for (++i; seen[i].state == LinkState::Reconnecting; ++i) {
  }
  ASSERT_EQ(seen[i].state, LinkState::Connected);
  EXPECT_GT(seen[i].downFor.count(), 0);
  ASSERT_EQ(seen[++i].state, LinkState::Closed);
  EXPECT_EQ(i + 1, seen.size()) << "events after Closed";
  EXPECT_TRUE(queue->closed());
}

TEST(ReconnectingClient, RequestsAroundADrop) {
  auto peer = std::make_shared<WsPeer>(Address(2));
  auto client = std::make_shared<ReconnectingClient>("t", 1, Url(2), Quick());
  client->Start();
  peer->Accept();
  ASSERT_TRUE(client->WaitConnected(5s));

  // Waiting when the link drops: ends at once with Closed.
  auto waiting = Start([client] { return client->Send(2, 12000, "a", 30s); });
  EXPECT_EQ(peer->ReadPacket().data(), "a");
  peer->Drop();
  ASSERT_TRUE(Within(waiting, 2s)) << "a request outlived the connection it was sent on";
  auto lost = waiting.get();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), ErrorKind::Closed) << lost.error().message();

  // Made while the link is down: waits for it, then goes out on the new one.
  ASSERT_TRUE(Eventually([&] { return client->State() == LinkState::Reconnecting; }, 5s));
  auto later = Start([client] { return client->Send(2, 12000, "b", 10s); });
  EXPECT_FALSE(Within(later, 200ms));
  peer->Accept();
  EXPECT_EQ(peer->ReadPacket().data(), "b");
  peer->SendPacket(MakePacket(12000, MsgResponse, "for b"));
  ASSERT_TRUE(Within(later, 5s));
  auto answered = later.get();
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ((*answered)->data(), "for b");

  // One whose time-out passes before the link comes back fails with Timeout.
  peer->Drop();
  ASSERT_TRUE(Eventually([&] { return client->State() == LinkState::Reconnecting; }, 5s));
  auto tooLate = client->Send(2, 12000, "c", 300ms);
  ASSERT_FALSE(tooLate);
  EXPECT_EQ(tooLate.error().kind(), ErrorKind::Timeout) << tooLate.error().message();
}

TEST(ReconnectingClient, CloseEndsATryInProgressAtOnce) {
  auto peer = std::make_shared<WsPeer>(Address(3));  // takes TCP, never answers the upgrade
  Events events;
  auto client = std::make_shared<ReconnectingClient>("t", 1, Url(3), Quick(), events.callback());
  client->Start();
  peer->AcceptTcpOnly();
  auto closing = Start([client] { client->Close(); });
  ASSERT_TRUE(Within(closing, 2s)) << "Close waited for the handshake's budget";
  auto seen = events.copy();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().state, LinkState::Closed);
  EXPECT_EQ(client->State(), LinkState::Closed);
  auto after = client->Send(2, 12000, "", 1s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), ErrorKind::Closed);
}

size_t Entries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

TEST(ReconnectingClient, AHundredReconnectsKeepNoMoreFdsOrThreadsThanOne) {
  auto peer = std::make_shared<WsPeer>(Address(4));
  ReconnectOptions o;
  o.initialBackoff = 1ms;
  o.maxBackoff = 1ms;
  Events events;
  auto client = std::make_shared<ReconnectingClient>("t", 1, Url(4), o, events.callback());
  client->Start();
  size_t fds = 0, threads = 0;
  for (int i = 1; i <= 101; ++i) {
    peer->Accept();
    ASSERT_TRUE(Eventually([&] { return events.count(LinkState::Connected) == size_t(i); }, 5s));
    if (i == 2) {
      fds = Entries("/proc/self/fd");
      threads = Entries("/proc/self/task");
    }
    peer->Drop();
    ASSERT_TRUE(Eventually([&] { return events.count(LinkState::Reconnecting) >= size_t(i); }, 5s));
  }
  // Measured at the same point of the cycle: the link down, its next try to come.
  peer->Accept();
  ASSERT_TRUE(Eventually([&] { return events.count(LinkState::Connected) == 102; }, 5s));
  EXPECT_EQ(Entries("/proc/self/fd"), fds);
  EXPECT_EQ(Entries("/proc/self/task"), threads);
  client->Close();
}

// The waits between the dials to a peer that accepts each connection and drops it
// after a while. One dropped at once counts as a failed try, so the waits grow as
// after failed dials, where they would start again from the first each time; one
// that held for heldAfter starts them again.
TEST(ReconnectingClient, AConnectionDroppedSoonAfterItsHandshakeCountsAsAFailedTry) {
  using testing_support::WsAcceptLoop;
  struct Case {
    const char* name;
    int address;
    std::chrono::milliseconds up;  // how long the peer keeps each connection
    bool grows;
  };
  const Case cases[] = {{"dropped at once", 5, 0ms, true}, {"held", 6, 300ms, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsAcceptLoop peer(Address(c.address), 9900, WsAcceptLoop::Then::Drop, c.up);
    ReconnectOptions o;
    o.initialBackoff = 50ms;
    o.maxBackoff = 5s;
    o.jitter = 0;
    o.heldAfter = 150ms;
    auto client = std::make_shared<ReconnectingClient>("t", 1, Url(c.address), o);
    const auto start = std::chrono::steady_clock::now();
    client->Start();
    // Growing: 100, 200, 400, 800 and 1600 ms apart, the sixth dial some 3 s after
    // the first; waits that do not grow make six dials in a quarter of a second.
    ASSERT_TRUE(Eventually([&] { return peer.Handshakes().size() >= 6; }, 20s))
        << peer.Handshakes().size() << " dials in 20 s";
    const auto window = std::chrono::steady_clock::now() - start;
    client->Close();
    auto dials = peer.Handshakes();
    std::vector<long> waits;  // from each connection's end to the next dial
    for (size_t i = 1; i < dials.size(); ++i) {
      waits.push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(dials[i] - dials[i - 1] - c.up)
              .count());
    }
    if (c.grows) {
      EXPECT_GE(window, 2s) << "six dials in "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(window).count()
                            << " ms";
      for (size_t i = 1; i < 4; ++i) {
        EXPECT_GE(waits[i], waits[i - 1] * 3 / 2) << "wait " << i << " after " << waits[i - 1]
                                                  << " ms: " << testing::PrintToString(waits);
      }
    } else {
      // Each wait the first, 50 ms (a generous bound: four times that).
      for (long w : waits) EXPECT_LT(w, 200) << testing::PrintToString(waits);
    }
  }
}

// Out of descriptors every try fails, with why, and counts as a failed try, as an
// unreachable peer's would: the client neither ends the process (Asio throws from
// a connection's constructor) nor gives up. Once descriptors are free again the
// link comes up. In a child process, whose table is filled.
[[noreturn]] void RunTriesWithoutDescriptors() {
  using testing_support::ChildFails;
  testing_support::ChildWatchdog(30s);
  {
    testing_support::WsAcceptLoop peer(Address(7), 9900, testing_support::WsAcceptLoop::Then::Keep);
    Events events;
    auto client = std::make_shared<ReconnectingClient>("t", 1, Url(7), Quick(), events.callback());
    {
      testing_support::FullTable table(0);
      if (!table.full()) ChildFails("the descriptor table could not be filled");
      client->Start();
      if (!Eventually([&] { return events.count(LinkState::Connecting) >= 4; }, 10s)) {
        ChildFails("fewer than three tries told in 10 s");
      }
    }
    if (!client->WaitConnected(10s)) ChildFails("no connection once descriptors were free");
    client->Close();
    auto seen = events.copy();
    for (size_t i = 1; i < 4; ++i) {
      const LinkEvent& e = seen[i];
      if (e.state != LinkState::Connecting || !e.cause || e.attempt != i + 1) {
        ChildFails(fmt::format("event {}: {} attempt {}", i, LinkStateName(e.state), e.attempt));
      }
      std::fprintf(stderr, "try %u: %s\n", e.attempt - 1, e.cause->message().c_str());
      if (e.cause->kind() != ErrorKind::DialFailed) ChildFails("not a failed dial");
    }
  }
  std::exit(0);
}

TEST(ReconnectingClient, OutOfDescriptorsEachTryFailsAndTheLinkComesUpOnceTheyAreFree) {
  KOLVI_SKIP_IF_FULL_TABLE_BREAKS_UBSAN();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunTriesWithoutDescriptors(), testing::ExitedWithCode(0),
              "try 1: ws dial [^\n]*Too many open files");
}

}  // namespace
